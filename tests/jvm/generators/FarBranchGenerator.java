import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.objectweb.asm.ClassReader;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Writes classes with methods of 40 to 60 KB whose conditional branches no
 * longer reach once the array trackers are inserted, in a class file with
 * stack maps (version given on the command line), frames computed by ASM:
 *  FarBranches  static methods: forward, backward (also to offset 0), in a
 *               loop, inside an exception range, with an uninitialized object
 *               on the stack or in a local at the target, with long and
 *               double locals, many branches to one target, and one with no
 *               place for a trampoline within reach;
 *  FarInit      constructors with the branch before and after the super call;
 *  FarPool      a method whose re-encoded frame would name a parameter's
 *               class, for which the pool has no Class entry;
 *  FarShape     the generator's numbers, for the program that runs them.
 *
 * The bodies are spans of UNITS array creations (4 bytes each, and 4 more
 * for the tracker) and NOPS nops: 31,600 bytes in the input, 49,200 in the
 * new code. A place, `goto` to the next instruction, is where a trampoline
 * may stand; some spans have one in their middle. The static methods and
 * the first constructor are shapes of FarBranchShapes (compiled beside this
 * file), which the fuzzer's trampoline seeds share.
 *
 * usage: FarBranchGenerator OUTPUT_DIR CLASS_FILE_VERSION
 */
public final class FarBranchGenerator implements Opcodes {
    static final int UNITS = 4400;
    static final int NOPS = 14000;
    // Straight code in front of the branches, which makes the methods 40 KB and more.
    static final int PREFIX_NOPS = 10000;
    static final int MANY = 30;

    private static int version;

    public static void main(String[] args) throws IOException {
        Path out = Path.of(args[0]);
        version = Integer.parseInt(args[1]);
        Files.createDirectories(out);
        Files.write(out.resolve("FarBranches.class"), farBranches());
        Files.write(out.resolve("FarInit.class"), farInit());
        byte[] pool = farPool();
        if (hasClassEntry(pool, "java/util/List")) throw new IllegalStateException("FarPool names java/util/List");
        Files.write(out.resolve("FarPool.class"), pool);
        Files.write(out.resolve("FarShape.class"), shape());
    }

    private static ClassWriter newClass(String name) {
        return FarBranchShapes.newClass(name, version);
    }

    private static byte[] shape() {
        ClassWriter cw = newClass("FarShape");
        cw.visitField(ACC_PUBLIC | ACC_STATIC | ACC_FINAL, "UNITS", "I", null, UNITS).visitEnd();
        cw.visitField(ACC_PUBLIC | ACC_STATIC | ACC_FINAL, "MANY", "I", null, MANY).visitEnd();
        cw.visitEnd();
        return cw.toByteArray();
    }

    /** iconst_1; newarray int; pop. */
    private static void arrayUnit(MethodVisitor mv) {
        mv.visitInsn(ICONST_1);
        mv.visitIntInsn(NEWARRAY, T_INT);
        mv.visitInsn(POP);
    }

    private static void nops(MethodVisitor mv, int count) {
        for (int i = 0; i < count; i++) mv.visitInsn(NOP);
    }

    /** UNITS array creations and NOPS nops, with a place in the middle or without. */
    private static void span(MethodVisitor mv, boolean withPlace) {
        for (int i = 0; i < UNITS; i++) {
            if (withPlace && i == UNITS / 2) FarBranchShapes.place(mv);
            arrayUnit(mv);
        }
        nops(mv, NOPS);
    }

    private static void end(MethodVisitor mv) {
        mv.visitMaxs(0, 0);
        mv.visitEnd();
    }

    private static MethodVisitor method(ClassWriter cw, String name, String descriptor) {
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, name, descriptor, null, null);
        mv.visitCode();
        nops(mv, PREFIX_NOPS);
        return mv;
    }

    private static byte[] farBranches() {
        ClassWriter cw = newClass("FarBranches");
        FarBranchShapes.Span span = FarBranchGenerator::span;

        MethodVisitor mv = method(cw, "forward", "(I)I");
        FarBranchShapes.forward(mv, span);
        end(mv);

        mv = method(cw, "backward", "(I)I");
        FarBranchShapes.backward(mv, span);
        end(mv);

        // Without the prefix, so that the loop's target is offset 0.
        mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, "atZero", "(I)I", null, null);
        mv.visitCode();
        FarBranchShapes.backwardToZero(mv, span);
        end(mv);

        mv = method(cw, "loop", "(I)I");
        FarBranchShapes.loop(mv, span);
        end(mv);

        mv = method(cw, "guarded", "(I)I");
        FarBranchShapes.guarded(mv, span);
        end(mv);

        mv = method(cw, "onStack", "(I)Ljava/lang/String;");
        FarBranchShapes.onStack(mv, span);
        end(mv);

        // Returns n as a string, which Far prints.
        mv = method(cw, "inLocal", "(I)Ljava/lang/String;");
        FarBranchShapes.inLocal(mv, span, true);
        end(mv);

        mv = method(cw, "wide", "(JD)D");
        FarBranchShapes.wideLocals(mv, span, false);
        end(mv);

        mv = method(cw, "many", "(I)I");
        FarBranchShapes.oneTarget(mv, span, MANY);
        end(mv);

        mv = method(cw, "nowhere", "(I)I");
        FarBranchShapes.nowhere(mv, span);
        end(mv);

        cw.visitEnd();
        return cw.toByteArray();
    }

    private static byte[] farInit() {
        ClassWriter cw = newClass("FarInit");
        cw.visitField(ACC_PUBLIC, "value", "I", null, null).visitEnd();

        // FarInit(int n): the branch before the super call, with
        // uninitializedThis in local 0 and on the stack.
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC, "<init>", "(I)V", null, null);
        mv.visitCode();
        nops(mv, PREFIX_NOPS);
        FarBranchShapes.branchBeforeSuperCall(mv, FarBranchGenerator::span);
        mv.visitVarInsn(ALOAD, 0);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitFieldInsn(PUTFIELD, "FarInit", "value", "I");
        mv.visitInsn(RETURN);
        end(mv);

        // FarInit(long n): the branch behind the super call.
        mv = cw.visitMethod(ACC_PUBLIC, "<init>", "(J)V", null, null);
        mv.visitCode();
        mv.visitVarInsn(ALOAD, 0);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/Object", "<init>", "()V", false);
        nops(mv, PREFIX_NOPS);
        Label done = new Label();
        mv.visitVarInsn(LLOAD, 1);
        mv.visitInsn(LCONST_0);
        mv.visitInsn(LCMP);
        mv.visitJumpInsn(IFEQ, done);
        span(mv, true);
        mv.visitVarInsn(ALOAD, 0);
        mv.visitInsn(ICONST_1);
        mv.visitFieldInsn(PUTFIELD, "FarInit", "value", "I");
        mv.visitLabel(done);
        mv.visitInsn(RETURN);
        end(mv);

        cw.visitEnd();
        return cw.toByteArray();
    }

    // count(list, n): the do-while's ifgt jumps back over the span; its only
    // place within reach is the exception handler behind it, whose frame
    // (locals: the list and n; the exception on the stack) must then be
    // written against the target's (two int locals more) as a full frame,
    // which would name java/util/List. No frame of the input names it (a
    // chop in front of the handler), so the pool lacks that Class entry, and
    // the method keeps its input code.
    private static byte[] farPool() {
        ClassWriter cw = newClass("FarPool");
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, "count", "(Ljava/util/List;I)I", null, null);
        mv.visitCode();
        nops(mv, PREFIX_NOPS);
        Label top = new Label(), merge = new Label(), start = new Label(), rangeEnd = new Label();
        Label handler = new Label(), after = new Label();
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 2);
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 3);
        mv.visitLabel(top);
        span(mv, false);
        mv.visitIincInsn(3, 1);
        mv.visitVarInsn(ILOAD, 3);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitJumpInsn(IF_ICMPLT, top);
        // Locals 2 and 3 hold floats on one path into `merge`: nothing there.
        mv.visitVarInsn(ILOAD, 1);
        mv.visitJumpInsn(IFEQ, merge);
        mv.visitInsn(FCONST_0);
        mv.visitVarInsn(FSTORE, 2);
        mv.visitInsn(FCONST_0);
        mv.visitVarInsn(FSTORE, 3);
        mv.visitLabel(merge);
        mv.visitTryCatchBlock(start, rangeEnd, handler, "java/lang/RuntimeException");
        mv.visitLabel(start);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitInsn(ICONST_1);
        mv.visitInsn(IADD);
        mv.visitVarInsn(ISTORE, 1);
        mv.visitLabel(rangeEnd);
        mv.visitJumpInsn(GOTO, after);
        mv.visitLabel(handler);
        mv.visitInsn(POP);
        mv.visitLabel(after);
        nops(mv, 64);  // keeps the end of the code farther than the handler
        mv.visitVarInsn(ILOAD, 1);
        mv.visitInsn(IRETURN);
        end(mv);
        // twice(n), which is rewritten, so that the class is.
        mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, "twice", "(I)I", null, null);
        mv.visitCode();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(ICONST_2);
        mv.visitInsn(IMUL);
        mv.visitInsn(IRETURN);
        end(mv);
        cw.visitEnd();
        return cw.toByteArray();
    }

    private static boolean hasClassEntry(byte[] bytes, String name) {
        ClassReader reader = new ClassReader(bytes);
        char[] buffer = new char[reader.getMaxStringLength()];
        for (int i = 1; i < reader.getItemCount(); i++) {
            int at = reader.getItem(i);
            if (at > 0 && bytes[at - 1] == 7 && name.equals(reader.readUTF8(at, buffer))) return true;
        }
        return false;
    }
}
