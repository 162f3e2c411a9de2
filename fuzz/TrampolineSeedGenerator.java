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
 * Most shapes are those of the JVM tests' far-branch classes
 * (tests/jvm/generators/FarBranchShapes.java, compiled beside this file),
 * with the seeds' span; the rest are the seeds' own.
 *
 * Every seed is verified by the virtual machine that runs the generator.
 *
 * usage: TrampolineSeedGenerator OUTPUT_DIR
 */
public final class TrampolineSeedGenerator implements Opcodes {
    static final int SPAN_UNITS = 4800;
    // Branches in the shapes with several of them.
    static final int SEVERAL = 8;

    // The span of the shared shapes: SPAN_UNITS units, with a place in the middle or without.
    private static final FarBranchShapes.Span SPAN =
        (mv, withPlace) -> span(mv, SPAN_UNITS, withPlace ? SPAN_UNITS / 2 : 0);

    private interface Body {
        void write(MethodVisitor mv);
    }

    private static Path out;

    public static void main(String[] args) throws IOException {
        out = Path.of(args[0]);
        Files.createDirectories(out);
        staticShape("Forward", V1_8, "(I)I", mv -> FarBranchShapes.forward(mv, SPAN));
        staticShape("Backward", V1_8, "(I)I", TrampolineSeedGenerator::backward);
        staticShape("BackwardToZero", V17, "(I)I", mv -> FarBranchShapes.backwardToZero(mv, SPAN));
        staticShape("Loop", V1_8, "(I)I", mv -> FarBranchShapes.loop(mv, SPAN));
        staticShape("Guarded", V1_8, "(I)I", mv -> FarBranchShapes.guarded(mv, SPAN));
        staticShape("PlacesInRanges", V1_8, "(I)I", TrampolineSeedGenerator::placesInRanges);
        staticShape("OnStack", V1_8, "(I)Ljava/lang/String;", mv -> FarBranchShapes.onStack(mv, SPAN));
        staticShape("InLocal", V17, "(I)Ljava/lang/String;", mv -> FarBranchShapes.inLocal(mv, SPAN, false));
        staticShape("WideLocals", V1_8, "(JD)D", mv -> FarBranchShapes.wideLocals(mv, SPAN, true));
        staticShape("OneTarget", V1_8, "(I)I", mv -> FarBranchShapes.oneTarget(mv, SPAN, SEVERAL));
        staticShape("DistinctTargets", V1_8, "(I)I", TrampolineSeedGenerator::distinctTargets);
        staticShape("Crossing", V17, "(I)I", TrampolineSeedGenerator::crossing);
        staticShape("Switches", V1_8, "(I)I", TrampolineSeedGenerator::switches);
        staticShape("Nowhere", V1_8, "(I)I", mv -> FarBranchShapes.nowhere(mv, SPAN));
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

    private static void staticShape(String name, int version, String descriptor, Body body) throws IOException {
        ClassWriter cw = FarBranchShapes.newClass(name, version);
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, "run", descriptor, null, null);
        mv.visitCode();
        body.write(mv);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        write(name, cw);
    }

    /**
     * `units` array creations that leave the stack as they found it, with
     * a place every `placeEvery` units (0: none).
     */
    private static void span(MethodVisitor mv, int units, int placeEvery) {
        mv.visitInsn(ICONST_1);
        for (int i = 0; i < units; i++) {
            if (placeEvery > 0 && i > 0 && i % placeEvery == 0) FarBranchShapes.place(mv);
            mv.visitIntInsn(NEWARRAY, T_INT);
            mv.visitInsn(ARRAYLENGTH);
        }
        mv.visitInsn(POP);
    }

    // The do-while behind a nop, so that its target is not offset 0.
    private static void backward(MethodVisitor mv) {
        mv.visitInsn(NOP);
        FarBranchShapes.backward(mv, SPAN);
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
            FarBranchShapes.place(mv);
            mv.visitInsn(NOP);
            mv.visitLabel(end);
        }
        mv.visitIincInsn(0, -1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        FarBranchShapes.returnArgument(mv);
        mv.visitLabel(handler);
        mv.visitInsn(ATHROW);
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
        FarBranchShapes.returnArgument(mv);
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
        FarBranchShapes.returnArgument(mv);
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
        FarBranchShapes.returnArgument(mv);
    }

    // Object, float and array parameters whose locals stay as the entry has
    // them, so that the trampoline's frame and the ones around it are those
    // of the method's entry, read from its descriptor; the List appears
    // nowhere else, so the pool has no Class entry for it.
    private static void objectParameters(MethodVisitor mv) {
        Label skip = new Label();
        mv.visitVarInsn(ALOAD, 0);
        mv.visitJumpInsn(IFNULL, skip);
        SPAN.write(mv, true);
        mv.visitLabel(skip);
        mv.visitVarInsn(ALOAD, 2);
        mv.visitInsn(ARRAYLENGTH);
        mv.visitInsn(IRETURN);
    }

    // A constructor whose branch stands before the super call, with
    // uninitializedThis in local 0 and on the stack.
    private static void initShape() throws IOException {
        ClassWriter cw = FarBranchShapes.newClass("FarConstructor", V1_8);
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC, "<init>", "(I)V", null, null);
        mv.visitCode();
        FarBranchShapes.branchBeforeSuperCall(mv, SPAN);
        mv.visitInsn(RETURN);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
        write("FarConstructor", cw);
    }
}
