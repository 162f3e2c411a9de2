import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.ConstantDynamic;
import org.objectweb.asm.Handle;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Writes DynamicConstants.class (version 61), a class that javac cannot
 * write: it loads two dynamic constants (CONSTANT_Dynamic), an int with ldc
 * and a long with ldc2_w, both made by a bootstrap method of its own:
 *
 * <pre>
 *   static Object bootstrap(Lookup lookup, String name, Class type)
 *       answer: 42; big: 1 &lt;&lt; 40
 *   static long value(int i)   i even: answer, else big
 *   public static long run(int n)   the sum of value(i) for i below n
 * </pre>
 *
 * A run of run(n) calls run once, value n times and bootstrap twice, once
 * per constant, since the VM resolves each dynamic constant once. The
 * branches need stack map frames, which ASM computes.
 *
 * usage: DynamicConstants OUTPUT_DIR
 */
public final class DynamicConstants implements Opcodes {
    static final String NAME = "DynamicConstants";
    static final String BOOTSTRAP_DESCRIPTOR =
        "(Ljava/lang/invoke/MethodHandles$Lookup;Ljava/lang/String;Ljava/lang/Class;)Ljava/lang/Object;";

    public static void main(String[] args) throws IOException {
        Path out = Path.of(args[0]);
        Files.createDirectories(out);
        Files.write(out.resolve(NAME + ".class"), dynamicConstants());
    }

    static byte[] dynamicConstants() {
        // No frame merges two reference types, so ASM needs no class hierarchy.
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_FRAMES);
        cw.visit(V17, ACC_PUBLIC | ACC_SUPER | ACC_FINAL, NAME, null, "java/lang/Object", null);
        bootstrap(cw);
        value(cw);
        run(cw);
        cw.visitEnd();
        return cw.toByteArray();
    }

    static ConstantDynamic constant(String name, String descriptor) {
        Handle bootstrap = new Handle(H_INVOKESTATIC, NAME, "bootstrap", BOOTSTRAP_DESCRIPTOR, false);
        return new ConstantDynamic(name, descriptor, bootstrap);
    }

    static void bootstrap(ClassWriter cw) {
        MethodVisitor mv = cw.visitMethod(ACC_STATIC, "bootstrap", BOOTSTRAP_DESCRIPTOR, null, null);
        mv.visitCode();
        Label big = new Label();
        mv.visitLdcInsn("answer");
        mv.visitVarInsn(ALOAD, 1);
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/String", "equals", "(Ljava/lang/Object;)Z", false);
        mv.visitJumpInsn(IFEQ, big);
        mv.visitIntInsn(BIPUSH, 42);
        mv.visitMethodInsn(INVOKESTATIC, "java/lang/Integer", "valueOf", "(I)Ljava/lang/Integer;", false);
        mv.visitInsn(ARETURN);
        mv.visitLabel(big);
        mv.visitLdcInsn(1L << 40);
        mv.visitMethodInsn(INVOKESTATIC, "java/lang/Long", "valueOf", "(J)Ljava/lang/Long;", false);
        mv.visitInsn(ARETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
    }

    static void value(ClassWriter cw) {
        MethodVisitor mv = cw.visitMethod(ACC_STATIC, "value", "(I)J", null, null);
        mv.visitCode();
        Label odd = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(ICONST_2);
        mv.visitInsn(IREM);
        mv.visitJumpInsn(IFNE, odd);
        mv.visitLdcInsn(constant("answer", "I"));
        mv.visitInsn(I2L);
        mv.visitInsn(LRETURN);
        mv.visitLabel(odd);
        mv.visitLdcInsn(constant("big", "J"));
        mv.visitInsn(LRETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
    }

    static void run(ClassWriter cw) {
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, "run", "(I)J", null, null);
        mv.visitCode();
        Label test = new Label();
        Label body = new Label();
        mv.visitInsn(LCONST_0);
        mv.visitVarInsn(LSTORE, 1);  // sum
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 3);  // i
        mv.visitJumpInsn(GOTO, test);
        mv.visitLabel(body);
        mv.visitVarInsn(LLOAD, 1);
        mv.visitVarInsn(ILOAD, 3);
        mv.visitMethodInsn(INVOKESTATIC, NAME, "value", "(I)J", false);
        mv.visitInsn(LADD);
        mv.visitVarInsn(LSTORE, 1);
        mv.visitIincInsn(3, 1);
        mv.visitLabel(test);
        mv.visitVarInsn(ILOAD, 3);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IF_ICMPLT, body);
        mv.visitVarInsn(LLOAD, 1);
        mv.visitInsn(LRETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
    }
}
