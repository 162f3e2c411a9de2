import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Method bodies whose conditional branches reach over a long span of code,
 * written with ASM: the shapes of the JVM tests' far-branch classes
 * (FarBranchGenerator) and of the fuzzer's trampoline seeds
 * (fuzz/TrampolineSeedGenerator.java), which compiles this file beside it.
 *
 * Each shape writes its instructions into a method its caller has begun
 * (visitCode, and whatever code it wants in front) and leaves the end
 * (visitMaxs) to the caller. The span between a branch and its target is
 * the caller's too, so that each generator sizes it for its purpose.
 *
 * A place, `goto` to the next instruction, is where a trampoline may stand.
 */
final class FarBranchShapes implements Opcodes {
    private FarBranchShapes() {}

    /** Straight code that leaves the stack as it found it, with a place in its middle or without. */
    interface Span {
        void write(MethodVisitor mv, boolean withPlace);
    }

    /** A public class of the given version, extending Object, whose frames ASM computes. */
    static ClassWriter newClass(String name, int version) {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_FRAMES);
        cw.visit(version, ACC_PUBLIC | ACC_SUPER, name, null, "java/lang/Object", null);
        return cw;
    }

    /** A goto to the instruction behind it: a place for a trampoline. */
    static void place(MethodVisitor mv) {
        Label next = new Label();
        mv.visitJumpInsn(GOTO, next);
        mv.visitLabel(next);
    }

    static void returnArgument(MethodVisitor mv) {
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IRETURN);
    }

    // (I)I: the span runs for n != 0; a place in front of the branch, which
    // a forward branch does not take, and one in the span.
    static void forward(MethodVisitor mv, Span span) {
        Label skip = new Label();
        place(mv);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, skip);
        span.write(mv, true);
        mv.visitLabel(skip);
        returnArgument(mv);
    }

    // (I)I: a do-while of n rounds (at least one) whose ifgt jumps back over
    // the span; its trampoline stands behind the return, at the end of the
    // code. The caller puts code in front, so that the target is not offset 0.
    static void backward(MethodVisitor mv, Span span) {
        Label top = new Label();
        mv.visitLabel(top);
        span.write(mv, false);
        mv.visitIincInsn(0, -1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        returnArgument(mv);
    }

    // (I)I: the same loop with nothing in front, so that its target is
    // offset 0, whose frame is the implicit first one.
    static void backwardToZero(MethodVisitor mv, Span span) {
        Label top = new Label();
        mv.visitLabel(top);
        mv.visitIincInsn(0, -1);
        span.write(mv, false);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        returnArgument(mv);
    }

    // (I)I: for (i = 0; i < n; i++) span; the exit jumps forward over the
    // span and the goto at its end back over it (a goto widens instead).
    static void loop(MethodVisitor mv, Span span) {
        Label head = new Label(), exit = new Label();
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 1);
        mv.visitLabel(head);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IF_ICMPGE, exit);
        span.write(mv, true);
        mv.visitIincInsn(1, 1);
        mv.visitJumpInsn(GOTO, head);
        mv.visitLabel(exit);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitInsn(IRETURN);
    }

    // (I)I: the branch stands in an exception range, in which local 1 holds
    // a String, and so does the handler's frame; at the target it holds
    // nothing (an int on the other path). The place inside the range must
    // not be taken: a trampoline there would have the target's locals, which
    // the handler does not accept. The place in front of the handler, behind
    // the range, may be.
    static void guarded(MethodVisitor mv, Span span) {
        Label start = new Label(), rangeEnd = new Label(), handler = new Label(), after = new Label();
        Label far = new Label();
        mv.visitTryCatchBlock(start, rangeEnd, handler, "java/lang/RuntimeException");
        mv.visitLdcInsn("guarded");
        mv.visitVarInsn(ASTORE, 1);
        mv.visitLabel(start);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, far);
        place(mv);
        mv.visitVarInsn(ALOAD, 1);
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/String", "length", "()I", false);
        mv.visitVarInsn(ISTORE, 0);
        mv.visitLabel(rangeEnd);
        mv.visitJumpInsn(GOTO, after);
        mv.visitLabel(handler);
        mv.visitInsn(POP);
        mv.visitInsn(ICONST_M1);
        mv.visitInsn(IRETURN);
        mv.visitLabel(after);
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 1);
        span.write(mv, false);
        mv.visitLabel(far);
        returnArgument(mv);
    }

    // (I)Ljava/lang/String;: new StringBuilder(n != 0 ? "yes" : "no"); the ?:
    // spans the code, with the uninitialized object twice on the stack.
    // Places in front of the branch and behind the target are not taken.
    static void onStack(MethodVisitor mv, Span span) {
        Label no = new Label(), join = new Label();
        place(mv);
        mv.visitTypeInsn(NEW, "java/lang/StringBuilder");
        mv.visitInsn(DUP);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, no);
        span.write(mv, true);
        mv.visitLdcInsn("yes");
        mv.visitJumpInsn(GOTO, join);
        mv.visitLabel(no);
        mv.visitLdcInsn("no");
        mv.visitLabel(join);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/StringBuilder", "<init>", "(Ljava/lang/String;)V", false);
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/StringBuilder", "toString", "()Ljava/lang/String;", false);
        mv.visitInsn(ARETURN);
    }

    // (I)Ljava/lang/String;: the uninitialized object in local 1 across the
    // branch; the string it returns is empty, or n where appendArgument.
    static void inLocal(MethodVisitor mv, Span span, boolean appendArgument) {
        Label construct = new Label();
        mv.visitTypeInsn(NEW, "java/lang/StringBuilder");
        mv.visitVarInsn(ASTORE, 1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, construct);
        span.write(mv, true);
        mv.visitLabel(construct);
        mv.visitVarInsn(ALOAD, 1);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/StringBuilder", "<init>", "()V", false);
        mv.visitVarInsn(ALOAD, 1);
        if (appendArgument) {
            mv.visitVarInsn(ILOAD, 0);
            mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/StringBuilder", "append", "(I)Ljava/lang/StringBuilder;", false);
        }
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/StringBuilder", "toString", "()Ljava/lang/String;", false);
        mv.visitInsn(ARETURN);
    }

    /** The int local past index 255 of wideLocals, reached by wide instructions. */
    static final int WIDE_INDEX_LOCAL = 300;

    // (JD)D: long and double parameters, a long and a double local (and
    // with wideIndexLocal an int local WIDE_INDEX_LOCAL as well) set only on
    // the branch's fall-through, so that the frames around the trampoline
    // append and chop two-slot types.
    static void wideLocals(MethodVisitor mv, Span span, boolean wideIndexLocal) {
        Label done = new Label();
        mv.visitVarInsn(LLOAD, 0);
        mv.visitInsn(LCONST_0);
        mv.visitInsn(LCMP);
        mv.visitJumpInsn(IFEQ, done);
        mv.visitVarInsn(LLOAD, 0);
        mv.visitVarInsn(LSTORE, 4);
        mv.visitVarInsn(DLOAD, 2);
        mv.visitVarInsn(DSTORE, 6);
        if (wideIndexLocal) {
            mv.visitInsn(ICONST_0);
            mv.visitVarInsn(ISTORE, WIDE_INDEX_LOCAL);
        }
        span.write(mv, true);
        if (wideIndexLocal) mv.visitIincInsn(WIDE_INDEX_LOCAL, 1000);
        mv.visitVarInsn(DLOAD, 6);
        mv.visitVarInsn(LLOAD, 4);
        mv.visitInsn(L2D);
        mv.visitInsn(DADD);
        mv.visitVarInsn(DSTORE, 2);
        mv.visitLabel(done);
        mv.visitVarInsn(DLOAD, 2);
        mv.visitInsn(DRETURN);
    }

    // (I)I: `branches` branches, if (n == i) for i = 0 .. branches - 1, to
    // one target behind the span; they share the trampoline of the place
    // behind them.
    static void oneTarget(MethodVisitor mv, Span span, int branches) {
        Label target = new Label();
        for (int i = 0; i < branches; i++) {
            mv.visitVarInsn(ILOAD, 0);
            mv.visitIntInsn(BIPUSH, i);
            mv.visitJumpInsn(IF_ICMPEQ, target);
        }
        place(mv);
        span.write(mv, false);
        mv.visitLabel(target);
        returnArgument(mv);
    }

    // (I)I: forward over the span with no place within reach (the only one
    // is the end of the code, behind the target's return): the method keeps
    // its input code.
    static void nowhere(MethodVisitor mv, Span span) {
        Label skip = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, skip);
        span.write(mv, false);
        mv.visitLabel(skip);
        returnArgument(mv);
    }

    // The start of a constructor (int parameter in local 1) whose branch
    // stands before the super call, with uninitializedThis in local 0 and on
    // the stack, up to and with that call; the caller writes the rest.
    static void branchBeforeSuperCall(MethodVisitor mv, Span span) {
        Label call = new Label();
        mv.visitVarInsn(ALOAD, 0);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitJumpInsn(IFEQ, call);
        span.write(mv, true);
        mv.visitLabel(call);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/Object", "<init>", "()V", false);
    }
}
