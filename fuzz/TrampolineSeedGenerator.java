import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;

import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Writes the fuzz seeds whose conditional branches need trampolines: one
 * class per shape, each with one method whose far branch reaches in the
 * input but not once the newarray tracker goes behind every array creation,
 * under a StackMapTable (frames computed by ASM).
 *
 * The seeds are kept small for the fuzzer's speed: a span is SPAN_UNITS
 * units of `newarray int; arraylength` (3 bytes in the input, 7 with the
 * tracker), about 14 KB that grow past the 32 KB reach of a branch. A place,
 * `goto` to the next instruction, is where a trampoline may stand.
 *
 * Every seed is verified by the virtual machine that runs the generator.
 *
 * usage: TrampolineSeedGenerator OUTPUT_DIR
 */
public final class TrampolineSeedGenerator implements Opcodes {
    static final int SPAN_UNITS = 4800;
    // Branches in the shapes with several of them.
    static final int SEVERAL = 8;

    private interface Body {
        void write(MethodVisitor mv);
    }

    private static Path out;

    public static void main(String[] args) throws IOException {
        out = Path.of(args[0]);
        Files.createDirectories(out);
        staticShape("Forward", V1_8, "(I)I", TrampolineSeedGenerator::forward);
        staticShape("Backward", V1_8, "(I)I", TrampolineSeedGenerator::backward);
        staticShape("BackwardToZero", V17, "(I)I", TrampolineSeedGenerator::backwardToZero);
        staticShape("Loop", V1_8, "(I)I", TrampolineSeedGenerator::loop);
        staticShape("Guarded", V1_8, "(I)I", TrampolineSeedGenerator::guarded);
        staticShape("PlacesInRanges", V1_8, "(I)I", TrampolineSeedGenerator::placesInRanges);
        staticShape("OnStack", V1_8, "(I)Ljava/lang/String;", TrampolineSeedGenerator::onStack);
        staticShape("InLocal", V17, "(I)Ljava/lang/String;", TrampolineSeedGenerator::inLocal);
        staticShape("WideLocals", V1_8, "(JD)D", TrampolineSeedGenerator::wideLocals);
        staticShape("OneTarget", V1_8, "(I)I", TrampolineSeedGenerator::oneTarget);
        staticShape("DistinctTargets", V1_8, "(I)I", TrampolineSeedGenerator::distinctTargets);
        staticShape("Crossing", V17, "(I)I", TrampolineSeedGenerator::crossing);
        staticShape("Switches", V1_8, "(I)I", TrampolineSeedGenerator::switches);
        staticShape("Nowhere", V1_8, "(I)I", TrampolineSeedGenerator::nowhere);
        staticShape("ObjectParameters", V1_8, "(Ljava/util/List;F[I)I", TrampolineSeedGenerator::objectParameters);
        initShape();
    }

    // Each seed is written once HotSpot has verified it: the fuzzer starts
    // from valid classes.
    private static void write(String name, ClassWriter cw) throws IOException {
        cw.visitEnd();
        byte[] bytes = cw.toByteArray();
        try {
            Class.forName(name, true, new OneClassLoader(name, bytes));
        } catch (ClassNotFoundException | LinkageError e) {
            throw new IllegalStateException(name + " does not verify", e);
        }
        Files.write(out.resolve(name + ".class"), bytes);
    }

    private static final class OneClassLoader extends ClassLoader {
        private final String name;
        private final byte[] bytes;

        OneClassLoader(String name, byte[] bytes) {
            super(TrampolineSeedGenerator.class.getClassLoader());
            this.name = name;
            this.bytes = bytes;
        }

        @Override
        protected Class<?> findClass(String wanted) throws ClassNotFoundException {
            if (!wanted.equals(name)) throw new ClassNotFoundException(wanted);
            return defineClass(name, bytes, 0, bytes.length);
        }
    }

    private static ClassWriter newClass(String name, int version) {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_FRAMES);
        cw.visit(version, ACC_PUBLIC | ACC_SUPER, name, null, "java/lang/Object", null);
        return cw;
    }

    private static void staticShape(String name, int version, String descriptor, Body body) throws IOException {
        ClassWriter cw = newClass(name, version);
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, "run", descriptor, null, null);
        mv.visitCode();
        body.write(mv);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        write(name, cw);
    }

    /** A goto to the instruction behind it: a place for a trampoline. */
    private static void place(MethodVisitor mv) {
        Label next = new Label();
        mv.visitJumpInsn(GOTO, next);
        mv.visitLabel(next);
    }

    /**
     * `units` array creations that leave the stack as they found it, with
     * a place every `placeEvery` units (0: none).
     */
    private static void span(MethodVisitor mv, int units, int placeEvery) {
        mv.visitInsn(ICONST_1);
        for (int i = 0; i < units; i++) {
            if (placeEvery > 0 && i > 0 && i % placeEvery == 0) place(mv);
            mv.visitIntInsn(NEWARRAY, T_INT);
            mv.visitInsn(ARRAYLENGTH);
        }
        mv.visitInsn(POP);
    }

    private static void span(MethodVisitor mv, boolean withPlace) {
        span(mv, SPAN_UNITS, withPlace ? SPAN_UNITS / 2 : 0);
    }

    private static void returnArgument(MethodVisitor mv) {
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IRETURN);
    }

    // A place in front of the branch, which a forward branch does not take,
    // and one in the span.
    private static void forward(MethodVisitor mv) {
        Label skip = new Label();
        place(mv);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, skip);
        span(mv, true);
        mv.visitLabel(skip);
        returnArgument(mv);
    }

    // A do-while whose ifgt jumps back over the span; the trampoline stands
    // behind the return, at the end of the code.
    private static void backward(MethodVisitor mv) {
        Label top = new Label();
        mv.visitInsn(NOP);
        mv.visitLabel(top);
        span(mv, false);
        mv.visitIincInsn(0, -1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        returnArgument(mv);
    }

    // The same loop to offset 0, whose frame is the implicit first one.
    private static void backwardToZero(MethodVisitor mv) {
        Label top = new Label();
        mv.visitLabel(top);
        mv.visitIincInsn(0, -1);
        span(mv, false);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        returnArgument(mv);
    }

    // for (i = 0; i < n; i++) span: the exit jumps forward over the span,
    // the goto at its end back over it (a goto widens instead).
    private static void loop(MethodVisitor mv) {
        Label head = new Label(), exit = new Label();
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 1);
        mv.visitLabel(head);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IF_ICMPGE, exit);
        span(mv, true);
        mv.visitIincInsn(1, 1);
        mv.visitJumpInsn(GOTO, head);
        mv.visitLabel(exit);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitInsn(IRETURN);
    }

    // The branch inside an exception range in which local 1 holds a String;
    // the place inside the range must not be taken, the one in front of the
    // handler, behind the range, may.
    private static void guarded(MethodVisitor mv) {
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
        span(mv, false);
        mv.visitLabel(far);
        returnArgument(mv);
    }

    // A backward branch over a span whose places all stand inside exception
    // ranges, where it must not take them; the ones it may take stand
    // behind the return (the handler) and at the end of the code.
    private static void placesInRanges(MethodVisitor mv) {
        Label top = new Label();
        Label handler = new Label();
        mv.visitLabel(top);
        int pieces = 4;
        for (int i = 0; i < pieces; i++) {
            Label start = new Label(), end = new Label();
            mv.visitTryCatchBlock(start, end, handler, "java/lang/IllegalStateException");
            mv.visitLabel(start);
            span(mv, SPAN_UNITS / pieces, SPAN_UNITS / pieces / 2);
            place(mv);
            mv.visitInsn(NOP);
            mv.visitLabel(end);
        }
        mv.visitIincInsn(0, -1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        returnArgument(mv);
        mv.visitLabel(handler);
        mv.visitInsn(ATHROW);
    }

    // new StringBuilder(n != 0 ? "yes" : "no"): the ?: spans the code with
    // the uninitialized object twice on the stack.
    private static void onStack(MethodVisitor mv) {
        Label no = new Label(), join = new Label();
        place(mv);
        mv.visitTypeInsn(NEW, "java/lang/StringBuilder");
        mv.visitInsn(DUP);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, no);
        span(mv, true);
        mv.visitLdcInsn("yes");
        mv.visitJumpInsn(GOTO, join);
        mv.visitLabel(no);
        mv.visitLdcInsn("no");
        mv.visitLabel(join);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/StringBuilder", "<init>", "(Ljava/lang/String;)V", false);
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/StringBuilder", "toString", "()Ljava/lang/String;", false);
        mv.visitInsn(ARETURN);
    }

    // The uninitialized object in local 1 across the branch.
    private static void inLocal(MethodVisitor mv) {
        Label construct = new Label();
        mv.visitTypeInsn(NEW, "java/lang/StringBuilder");
        mv.visitVarInsn(ASTORE, 1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, construct);
        span(mv, true);
        mv.visitLabel(construct);
        mv.visitVarInsn(ALOAD, 1);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/StringBuilder", "<init>", "()V", false);
        mv.visitVarInsn(ALOAD, 1);
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/StringBuilder", "toString", "()Ljava/lang/String;", false);
        mv.visitInsn(ARETURN);
    }

    // Long and double parameters, a long and a double local and an int
    // local past index 255 (wide instructions) set only on the branch's
    // fall-through: the frames around the trampoline append and chop
    // two-slot types.
    private static void wideLocals(MethodVisitor mv) {
        Label done = new Label();
        mv.visitVarInsn(LLOAD, 0);
        mv.visitInsn(LCONST_0);
        mv.visitInsn(LCMP);
        mv.visitJumpInsn(IFEQ, done);
        mv.visitVarInsn(LLOAD, 0);
        mv.visitVarInsn(LSTORE, 4);
        mv.visitVarInsn(DLOAD, 2);
        mv.visitVarInsn(DSTORE, 6);
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 300);
        span(mv, true);
        mv.visitIincInsn(300, 1000);
        mv.visitVarInsn(DLOAD, 6);
        mv.visitVarInsn(LLOAD, 4);
        mv.visitInsn(L2D);
        mv.visitInsn(DADD);
        mv.visitVarInsn(DSTORE, 2);
        mv.visitLabel(done);
        mv.visitVarInsn(DLOAD, 2);
        mv.visitInsn(DRETURN);
    }

    // SEVERAL branches, if (n == i), to one target behind the span: they
    // share the trampoline of the place behind them.
    private static void oneTarget(MethodVisitor mv) {
        Label target = new Label();
        for (int i = 0; i < SEVERAL; i++) {
            mv.visitVarInsn(ILOAD, 0);
            mv.visitIntInsn(BIPUSH, i);
            mv.visitJumpInsn(IF_ICMPEQ, target);
        }
        place(mv);
        span(mv, false);
        mv.visitLabel(target);
        returnArgument(mv);
    }

    // SEVERAL branches to distinct targets behind the span, some of them
    // just within reach, with places every few hundred bytes: each
    // trampoline moves the others' targets.
    private static void distinctTargets(MethodVisitor mv) {
        Label[] targets = new Label[SEVERAL];
        for (int i = 0; i < SEVERAL; i++) {
            targets[i] = new Label();
            mv.visitVarInsn(ILOAD, 0);
            mv.visitIntInsn(BIPUSH, i);
            mv.visitJumpInsn(IF_ICMPEQ, targets[i]);
        }
        span(mv, SPAN_UNITS - 40 * SEVERAL, 120);
        for (int i = SEVERAL - 1; i >= 0; i--) {
            span(mv, 40, 0);
            mv.visitLabel(targets[i]);
            mv.visitIincInsn(0, 1);
        }
        returnArgument(mv);
    }

    // A forward branch and a backward branch whose spans overlap, so that
    // each one's trampoline moves the other's distance.
    private static void crossing(MethodVisitor mv) {
        Label top = new Label(), skip = new Label();
        mv.visitInsn(NOP);
        mv.visitLabel(top);
        span(mv, SPAN_UNITS / 3, 0);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFLT, skip);
        span(mv, SPAN_UNITS * 2 / 3, SPAN_UNITS / 3);
        mv.visitIincInsn(0, -1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        span(mv, SPAN_UNITS / 3, SPAN_UNITS / 6);
        mv.visitLabel(skip);
        returnArgument(mv);
    }

    // A far forward branch over a span with a tableswitch and a
    // lookupswitch in it, whose padding changes as the code in front of them
    // grows; the switches end control, so the instructions behind them are
    // places.
    private static void switches(MethodVisitor mv) {
        Label skip = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, skip);
        for (int round = 0; round < 2; round++) {
            span(mv, SPAN_UNITS / 2 - 1, 0);
            Label a = new Label(), b = new Label(), joined = new Label();
            mv.visitVarInsn(ILOAD, 0);
            if (round == 0)
                mv.visitTableSwitchInsn(1, 2, joined, a, b);
            else
                mv.visitLookupSwitchInsn(joined, new int[] {-7, 1000}, new Label[] {a, b});
            mv.visitLabel(a);
            mv.visitIincInsn(0, 1);
            mv.visitJumpInsn(GOTO, joined);
            mv.visitLabel(b);
            mv.visitIincInsn(0, 2);
            mv.visitLabel(joined);
        }
        mv.visitLabel(skip);
        returnArgument(mv);
    }

    // Forward over the span with no place within reach: the method keeps
    // its input code.
    private static void nowhere(MethodVisitor mv) {
        Label skip = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, skip);
        span(mv, false);
        mv.visitLabel(skip);
        returnArgument(mv);
    }

    // Object, float and array parameters whose locals stay as the entry has
    // them, so that the trampoline's frame and the ones around it are those
    // of the method's entry, read from its descriptor; the List appears
    // nowhere else, so the pool has no Class entry for it.
    private static void objectParameters(MethodVisitor mv) {
        Label skip = new Label();
        mv.visitVarInsn(ALOAD, 0);
        mv.visitJumpInsn(IFNULL, skip);
        span(mv, true);
        mv.visitLabel(skip);
        mv.visitVarInsn(ALOAD, 2);
        mv.visitInsn(ARRAYLENGTH);
        mv.visitInsn(IRETURN);
    }

    // A constructor whose branch stands before the super call, with
    // uninitializedThis in local 0 and on the stack.
    private static void initShape() throws IOException {
        ClassWriter cw = newClass("FarConstructor", V1_8);
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC, "<init>", "(I)V", null, null);
        mv.visitCode();
        Label call = new Label();
        mv.visitVarInsn(ALOAD, 0);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitJumpInsn(IFEQ, call);
        span(mv, true);
        mv.visitLabel(call);
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/Object", "<init>", "()V", false);
        mv.visitInsn(RETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        write("FarConstructor", cw);
    }
}
