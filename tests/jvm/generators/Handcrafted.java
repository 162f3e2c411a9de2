import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.objectweb.asm.Attribute;
import org.objectweb.asm.ByteVector;
import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.ConstantDynamic;
import org.objectweb.asm.Handle;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Writes the class files that javac cannot produce, instruction by
 * instruction, so that every offset is known:
 *  OldJsr       (version 49) jsr and ret, a jsr and conditional branches that
 *               must widen in a class without stack maps, wide instructions;
 *  OldStackMap  (version 49) a method with the older StackMap attribute,
 *               Uninitialized types and an entry at a return instruction;
 *  Frames       (version 52) StackMapTable frames whose deltas come to 63 and
 *               64 once the array trackers between them are inserted;
 *  SwitchPad    (version 52) a forward goto of exactly 32767 bytes over a
 *               tableswitch whose padding the entry sequence changes;
 *  DynamicConstant (version 55) ldc and ldc2_w of Dynamic constants, one of
 *               them made by a bootstrap method of the class itself;
 *  CraftedShape constants that the program running these classes needs.
 *
 * usage: Handcrafted OUTPUT_DIR
 */
public final class Handcrafted implements Opcodes {
    /** Array creations in the bodies that push branches out of reach. */
    static final int FAR_ARRAYS = 8180;

    public static void main(String[] args) throws IOException {
        Path out = Path.of(args[0]);
        Files.createDirectories(out);
        Files.write(out.resolve("OldJsr.class"), oldJsr());
        Files.write(out.resolve("OldStackMap.class"), oldStackMap());
        Files.write(out.resolve("Frames.class"), frames());
        Files.write(out.resolve("SwitchPad.class"), switchPad());
        Files.write(out.resolve("DynamicConstant.class"), dynamicConstant());
        Files.write(out.resolve("CraftedShape.class"), shape());
    }

    /** The generator's numbers for the program that runs these classes; no code, so copied as it is. */
    private static byte[] shape() {
        ClassWriter cw = newClass(V1_8, "CraftedShape");
        cw.visitField(ACC_STATIC | ACC_FINAL, "FAR_ARRAYS", "I", null, FAR_ARRAYS).visitEnd();
        cw.visitEnd();
        return cw.toByteArray();
    }

    private static ClassWriter newClass(int version, String name) {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_MAXS);
        cw.visit(version, ACC_SUPER, name, null, "java/lang/Object", null);
        return cw;
    }

    /** iconst_1; newarray int; pop: 4 bytes, and 4 more for the array tracker. */
    private static void arrayUnit(MethodVisitor mv) {
        mv.visitInsn(ICONST_1);
        mv.visitIntInsn(NEWARRAY, T_INT);
        mv.visitInsn(POP);
    }

    /** nop, count times: code that the instrumentation leaves alone. */
    private static void nops(MethodVisitor mv, int count) {
        for (int i = 0; i < count; i++) mv.visitInsn(NOP);
    }

    private static void end(MethodVisitor mv) {
        mv.visitMaxs(0, 0);
        mv.visitEnd();
    }

    // ---- OldJsr ----

    private static byte[] oldJsr() {
        ClassWriter cw = newClass(V1_5, "OldJsr");

        // withJsr(n) = n + 20: a subroutine called twice, which adds 10 and
        // creates an array each time; its return address lives in local 300,
        // so astore and ret come with wide, and so do istore 260 and the iinc of 1000.
        MethodVisitor mv = cw.visitMethod(ACC_STATIC, "withJsr", "(I)I", null, null);
        Label sub = new Label();
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 260);
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 1);
        mv.visitJumpInsn(JSR, sub);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IADD);
        mv.visitVarInsn(ISTORE, 1);
        mv.visitJumpInsn(JSR, sub);
        mv.visitIincInsn(260, 1000);
        mv.visitVarInsn(ILOAD, 1);
        mv.visitInsn(IRETURN);
        mv.visitLabel(sub);
        mv.visitVarInsn(ASTORE, 300);
        mv.visitIincInsn(1, 10);
        arrayUnit(mv);
        mv.visitVarInsn(RET, 300);
        end(mv);

        // farJsr(n) = n + 1: the jsr jumps forward over FAR_ARRAYS array
        // creations; the trackers put the subroutine out of a 16-bit reach.
        mv = cw.visitMethod(ACC_STATIC, "farJsr", "(I)I", null, null);
        sub = new Label();
        mv.visitJumpInsn(JSR, sub);
        for (int i = 0; i < FAR_ARRAYS; i++) arrayUnit(mv);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IRETURN);
        mv.visitLabel(sub);
        mv.visitVarInsn(ASTORE, 1);
        mv.visitIincInsn(0, 1);
        mv.visitVarInsn(RET, 1);
        end(mv);

        // farIf(n): ifeq forward over the array creations; n != 0 runs them.
        mv = cw.visitMethod(ACC_STATIC, "farIf", "(I)I", null, null);
        Label skip = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, skip);
        for (int i = 0; i < FAR_ARRAYS; i++) arrayUnit(mv);
        mv.visitLabel(skip);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IRETURN);
        end(mv);

        // farLoop(n): a do-while whose ifgt jumps back over the array creations, n rounds.
        mv = cw.visitMethod(ACC_STATIC, "farLoop", "(I)I", null, null);
        Label top = new Label();
        mv.visitLabel(top);
        for (int i = 0; i < FAR_ARRAYS; i++) arrayUnit(mv);
        mv.visitIincInsn(0, -1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFGT, top);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IRETURN);
        end(mv);

        cw.visitEnd();
        return cw.toByteArray();
    }

    // ---- OldStackMap ----

    /** The StackMap attribute of the Code attribute: absolute offsets of labels. */
    static final class StackMap extends Attribute {
        record Entry(Label at, Object[] locals, Object[] stack) {}

        final List<Entry> entries = new ArrayList<>();

        StackMap() {
            super("StackMap");
        }

        @Override
        public boolean isCodeAttribute() {
            return true;
        }

        @Override
        protected ByteVector write(ClassWriter cw, byte[] code, int length, int maxStack, int maxLocals) {
            ByteVector out = new ByteVector();
            out.putShort(entries.size());
            for (Entry entry : entries) {
                out.putShort(entry.at.getOffset());
                putTypes(cw, out, entry.locals);
                putTypes(cw, out, entry.stack);
            }
            return out;
        }

        private static void putTypes(ClassWriter cw, ByteVector out, Object[] types) {
            out.putShort(types.length);
            for (Object type : types) {
                if (type == INTEGER) out.putByte(1);
                else if (type instanceof String name) out.putByte(7).putShort(cw.newClass(name));
                else if (type instanceof Label label) out.putByte(8).putShort(label.getOffset());
                else throw new IllegalArgumentException("type " + type);
            }
        }
    }

    private static byte[] oldStackMap() {
        ClassWriter cw = newClass(V1_5, "OldStackMap");
        // build(n): new StringBuilder(n != 0 ? "yes" : "no"), an array in
        // front of the new, and a jump straight to the areturn.
        MethodVisitor mv = cw.visitMethod(ACC_STATIC, "build", "(I)Ljava/lang/Object;", null, null);
        StackMap map = new StackMap();
        Label newSite = new Label(), no = new Label(), construct = new Label(), done = new Label();
        arrayUnit(mv);
        mv.visitLabel(newSite);
        mv.visitTypeInsn(NEW, "java/lang/StringBuilder");
        mv.visitInsn(DUP);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, no);
        mv.visitLdcInsn("yes");
        mv.visitJumpInsn(GOTO, construct);
        mv.visitLabel(no);
        map.entries.add(new StackMap.Entry(no, new Object[] {INTEGER}, new Object[] {newSite, newSite}));
        mv.visitLdcInsn("no");
        mv.visitLabel(construct);
        map.entries.add(new StackMap.Entry(construct, new Object[] {INTEGER},
                new Object[] {newSite, newSite, "java/lang/String"}));
        mv.visitMethodInsn(INVOKESPECIAL, "java/lang/StringBuilder", "<init>", "(Ljava/lang/String;)V", false);
        mv.visitInsn(DUP);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFLT, done);
        arrayUnit(mv);
        mv.visitLabel(done);
        map.entries.add(new StackMap.Entry(done, new Object[] {INTEGER}, new Object[] {"java/lang/StringBuilder"}));
        mv.visitInsn(ARETURN);
        mv.visitAttribute(map);
        end(mv);
        cw.visitEnd();
        return cw.toByteArray();
    }

    // ---- Frames ----

    /**
     * frames(n): four frames after the first, each behind a conditional
     * branch, with one array creation (4 bytes of tracker) in front of each:
     *   same_frame with delta 59 (becomes 63, still one byte),
     *   same_frame with delta 60 (becomes 64: same_frame_extended),
     *   same_locals_1_stack_item with delta 59 (becomes 63: type 127),
     *   same_locals_1_stack_item with delta 60 (becomes 64: type 247).
     * The instructions between two frames: iload_0, ifeq (4 bytes), the
     * array (4 bytes), nops for the rest.
     */
    private static byte[] frames() {
        ClassWriter cw = newClass(V1_8, "Frames");
        MethodVisitor mv = cw.visitMethod(ACC_STATIC, "frames", "(I)I", null, null);
        Label first = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, first);
        arrayUnit(mv);
        mv.visitLabel(first);
        mv.visitFrame(F_SAME, 0, null, 0, null);
        int[] deltas = {59, 60};
        for (int delta : deltas) {
            Label next = new Label();
            mv.visitVarInsn(ILOAD, 0);
            mv.visitJumpInsn(IFEQ, next);
            arrayUnit(mv);
            nops(mv, delta + 1 - 8);
            mv.visitLabel(next);
            mv.visitFrame(F_SAME, 0, null, 0, null);
        }
        // From here on an int (the result) stays on the stack under every branch.
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(ICONST_3);
        mv.visitInsn(IADD);
        Label stackFirst = new Label();
        mv.visitVarInsn(ILOAD, 0);
        mv.visitJumpInsn(IFEQ, stackFirst);
        mv.visitLabel(stackFirst);
        mv.visitFrame(F_SAME1, 0, null, 1, new Object[] {INTEGER});
        for (int delta : deltas) {
            Label next = new Label();
            mv.visitVarInsn(ILOAD, 0);
            mv.visitJumpInsn(IFEQ, next);
            arrayUnit(mv);
            nops(mv, delta + 1 - 8);
            mv.visitLabel(next);
            mv.visitFrame(F_SAME1, 0, null, 1, new Object[] {INTEGER});
        }
        mv.visitInsn(IRETURN);
        end(mv);
        cw.visitEnd();
        return cw.toByteArray();
    }

    // ---- SwitchPad ----

    /** Method numbers of the SwitchPad methods, in the order of the class file. */
    static final String[] SWITCH_PAD_METHODS = {"unused0", "padUp", "padDown", "unused3", "unused4", "unused5",
                                                "padZero"};

    /**
     * padX(n): iload_0; ifne SWITCH; goto END (exactly 32767 bytes ahead);
     * SWITCH: iload_0; tableswitch to AFTER; AFTER: nops; END: iload_0; ireturn.
     * Only the switch's padding lies between the goto and its target, so the
     * goto grows exactly when the entry sequence grows the padding. With a
     * class number of 128 to 32767 the entry sequence takes 7 bytes in
     * methods 1 to 5 and 8 bytes in methods 6 to 127:
     *   padUp   (method 1, switch at 4k+1 + 7): padding 2 becomes 3, goto_w;
     *   padDown (method 2, switch at 4k + 7):   padding 3 becomes 0, goto;
     *   padZero (method 6, entry of 8 bytes):   padding unchanged, the goto
     *            spans exactly 32767 and keeps its 3 bytes.
     */
    private static byte[] switchPad() {
        ClassWriter cw = newClass(V1_8, "SwitchPad");
        for (String name : SWITCH_PAD_METHODS) {
            MethodVisitor mv = cw.visitMethod(ACC_STATIC, name, "(I)I", null, null);
            if (name.startsWith("unused")) {
                mv.visitVarInsn(ILOAD, 0);
                mv.visitInsn(IRETURN);
                end(mv);
                continue;
            }
            int prefix = name.equals("padUp") ? 1 : 0;  // the switch at 8 + prefix
            nops(mv, prefix);
            Label toSwitch = new Label(), after = new Label(), end = new Label();
            mv.visitVarInsn(ILOAD, 0);
            mv.visitJumpInsn(IFNE, toSwitch);
            int gotoOffset = prefix + 4;
            mv.visitJumpInsn(GOTO, end);
            mv.visitLabel(toSwitch);
            mv.visitFrame(F_SAME, 0, null, 0, null);
            mv.visitVarInsn(ILOAD, 0);
            mv.visitTableSwitchInsn(0, 1, after, after, after);
            int switchOffset = gotoOffset + 4;
            int switchLength = 1 + (3 - switchOffset % 4) + 12 + 2 * 4;
            mv.visitLabel(after);
            mv.visitFrame(F_SAME, 0, null, 0, null);
            nops(mv, 32767 - (switchOffset + switchLength - gotoOffset));
            mv.visitLabel(end);
            mv.visitFrame(F_SAME, 0, null, 0, null);
            mv.visitVarInsn(ILOAD, 0);
            mv.visitInsn(IRETURN);
            end(mv);
            if (end.getOffset() - gotoOffset != 32767) throw new AssertionError(name + ": goto spans "
                    + (end.getOffset() - gotoOffset));
        }
        cw.visitEnd();
        return cw.toByteArray();
    }

    // ---- DynamicConstant ----

    /** Length of the array that the first constant holds. */
    static final int TABLE_LENGTH = 3;

    private static final String BOOTSTRAPS = "java/lang/invoke/ConstantBootstraps";
    private static final String INVOKE_DESC = "(Ljava/lang/invoke/MethodHandles$Lookup;Ljava/lang/String;"
            + "Ljava/lang/Class;Ljava/lang/invoke/MethodHandle;[Ljava/lang/Object;)Ljava/lang/Object;";
    private static final String LABEL_DESC =
            "(Ljava/lang/invoke/MethodHandles$Lookup;Ljava/lang/String;Ljava/lang/Class;)Ljava/lang/String;";

    /**
     * Each Dynamic constant is resolved once, however often its ldc runs:
     *   table()  ldc of an int[] that ConstantBootstraps.invoke gets from build(3);
     *   seeded() ldc2_w of a long from seed();
     *   named()  ldc of a String that the class's own bootstrap method label makes.
     * So build, seed and label each run once, and build's array is created once.
     */
    private static byte[] dynamicConstant() {
        String owner = "DynamicConstant";
        ClassWriter cw = newClass(V11, owner);
        Handle invoke = new Handle(H_INVOKESTATIC, BOOTSTRAPS, "invoke", INVOKE_DESC, false);

        MethodVisitor mv = cw.visitMethod(ACC_STATIC, "build", "(I)[I", null, null);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitIntInsn(NEWARRAY, T_INT);
        mv.visitInsn(ARETURN);
        end(mv);

        mv = cw.visitMethod(ACC_STATIC, "seed", "()J", null, null);
        mv.visitLdcInsn(42L);
        mv.visitInsn(LRETURN);
        end(mv);

        mv = cw.visitMethod(ACC_STATIC, "label", LABEL_DESC, null, null);
        mv.visitVarInsn(ALOAD, 1);
        mv.visitLdcInsn("!");
        mv.visitMethodInsn(INVOKEVIRTUAL, "java/lang/String", "concat", "(Ljava/lang/String;)Ljava/lang/String;", false);
        mv.visitInsn(ARETURN);
        end(mv);

        mv = cw.visitMethod(ACC_STATIC, "table", "()I", null, null);
        mv.visitLdcInsn(new ConstantDynamic("table", "[I", invoke,
                new Handle(H_INVOKESTATIC, owner, "build", "(I)[I", false), TABLE_LENGTH));
        mv.visitInsn(ARRAYLENGTH);
        mv.visitInsn(IRETURN);
        end(mv);

        mv = cw.visitMethod(ACC_STATIC, "seeded", "()J", null, null);
        mv.visitLdcInsn(new ConstantDynamic("seed", "J", invoke,
                new Handle(H_INVOKESTATIC, owner, "seed", "()J", false)));
        mv.visitInsn(LRETURN);
        end(mv);

        mv = cw.visitMethod(ACC_STATIC, "named", "()Ljava/lang/String;", null, null);
        mv.visitLdcInsn(new ConstantDynamic("dyn", "Ljava/lang/String;",
                new Handle(H_INVOKESTATIC, owner, "label", LABEL_DESC, false)));
        mv.visitInsn(ARETURN);
        end(mv);

        cw.visitEnd();
        return cw.toByteArray();
    }
}
