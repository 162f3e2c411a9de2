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
 * instead of keeping the input code. The input may come from a compiler
 * newer than this ASM reads (it refuses versions above 64); its version is
 * lowered to 64 first, since the output gets version 49 in any case.
 *
 * usage: Downgrade INPUT_CLASS OLD_NAME NEW_NAME OUTPUT_CLASS
 */
public final class Downgrade {
    private static final byte NEWEST_READABLE_MAJOR = 64;

    public static void main(String[] args) throws IOException {
        byte[] input = Files.readAllBytes(Path.of(args[0]));
        if ((((input[6] & 0xff) << 8) | (input[7] & 0xff)) > NEWEST_READABLE_MAJOR) {
            input[6] = 0;
            input[7] = NEWEST_READABLE_MAJOR;
        }
        ClassReader reader = new ClassReader(input);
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
