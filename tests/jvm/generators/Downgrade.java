import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.commons.ClassRemapper;
import org.objectweb.asm.commons.SimpleRemapper;

/**
 * Turns a javac-compiled class into one of class file version 49 under a new
 * name: the StackMapTable attributes are dropped, so that the virtual machine
 * verifies it by type inference, and branches that must widen are widened
 * instead of keeping the input code.
 *
 * usage: Downgrade INPUT_CLASS OLD_NAME NEW_NAME OUTPUT_CLASS
 */
public final class Downgrade {
    public static void main(String[] args) throws IOException {
        ClassReader reader = new ClassReader(Files.readAllBytes(Path.of(args[0])));
        ClassWriter writer = new ClassWriter(0);
        ClassVisitor version = new ClassVisitor(Opcodes.ASM9, writer) {
            @Override
            public void visit(int v, int access, String name, String signature, String superName,
                              String[] interfaces) {
                super.visit(Opcodes.V1_5, access, name, signature, superName, interfaces);
            }
        };
        reader.accept(new ClassRemapper(version, new SimpleRemapper(args[1], args[2])), ClassReader.SKIP_FRAMES);
        Files.write(Path.of(args[3]), writer.toByteArray());
    }
}
