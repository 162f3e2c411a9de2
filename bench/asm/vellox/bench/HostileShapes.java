package vellox.bench;

import java.io.IOException;
import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

import org.objectweb.asm.ClassWriter;
import org.objectweb.asm.Label;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/**
 * Writes classes whose methods make the rewrite of far branches under a
 * StackMapTable as costly as it can be: near 64 KB of code (or, for the
 * tests, enough to put the branches out of reach once the array trackers
 * are in), thousands of conditional branches that need trampolines,
 * forward and backward, to many targets, with one place for a trampoline
 * or places every few hundred bytes, places inside exception ranges,
 * tableswitches whose padding changes, uninitialized objects and many
 * locals in the targets' frames, and a class of many such methods. Frames
 * are computed by ASM.
 *
 * Every method is static (I)I and runs: every target adds 1 to x and to a
 * count, and the method returns their sum; a branch is taken while x is 0,
 * so a forward method with x = 0 takes its first branch, and no other
 * call takes any (the backward branches lie behind targets).
 *
 * Besides the classes it writes shapes.txt, one line per class: file,
 * label, methods; and HostileCounts.class, whose constants tell how many
 * arrays each method creates for x = 0 and x = 1 (ARRAYS_<class>_<x>, per
 * method), for the program that runs them.
 *
 * usage: HostileShapes OUTPUT_DIR bench|test CLASS_FILE_VERSION
 */
public final class HostileShapes implements Opcodes {
    // The parts of a method's code, in order.
    private static final int UNIT = 0;    // iconst_1, newarray int, pop: 4 bytes, 8 once the tracker is in
    private static final int TARGET = 1;  // a branch target: iinc x, iinc count
    private static final int BRANCH = 2;  // iload x, ifeq to a target
    private static final int PLACE = 3;   // goto the next instruction: a place for a trampoline
    private static final int COVERED_PLACE = 4;  // the same, and a nop, inside an exception range
    private static final int SWITCH = 5;  // iload x, tableswitch to the next instruction
    private static final int[] PART_BYTES = {4, 6, 4, 3, 4, 28};
    // How far in the input a branch may reach to its target: less than a
    // 16-bit offset by what the estimate of the sizes may miss, so that the
    // input is valid and the arrays' trackers between put it out of reach.
    private static final int REACH = 31000;

    /**
     * One shape. Backward: the targets, each followed by unitsPerTarget
     * array creations, then gapUnits of them, then the branches, packed;
     * forward: the branches, the gap, the targets. Each branch goes to the
     * farthest target within REACH (with distinctTargets, the farthest that
     * no branch in front of it goes to). A place every placeEvery units (0: none
     * but the end of the code), optionally each inside an exception range;
     * the end of the code inside one; `switches` tableswitches among the
     * targets; an uninitialized object on the stack throughout; `locals`
     * locals of three types.
     */
    record Shape(String name, String label, int methods, boolean backward, int branches, int targets,
                 int unitsPerTarget, int gapUnits, int placeEvery, boolean coveredPlaces, boolean coverEnd,
                 int switches, boolean uninitialized, int locals, boolean distinctTargets) {}

    private static int version;

    public static void main(String[] args) throws IOException {
        Path out = Path.of(args[0]);
        boolean bench = args[1].equals("bench");
        version = Integer.parseInt(args[2]);
        Files.createDirectories(out);
        List<Shape> shapes = bench ? benchShapes() : testShapes();
        ClassWriter countsClass = new ClassWriter(0);
        countsClass.visit(version, ACC_PUBLIC | ACC_SUPER, "HostileCounts", null, "java/lang/Object", null);
        try (PrintWriter list = new PrintWriter(Files.newBufferedWriter(out.resolve("shapes.txt")))) {
            for (Shape shape : shapes) {
                String name = "Hostile" + shape.name;
                List<int[]> parts = layout(shape);
                Files.write(out.resolve(name + ".class"), classFile(name, shape, parts));
                list.println(name + ".class\t" + shape.label + "\t" + shape.methods);
                for (int x = 0; x <= 1; x++)
                    countsClass.visitField(ACC_PUBLIC | ACC_STATIC | ACC_FINAL, "ARRAYS_" + shape.name + "_" + x,
                            "I", null, arraysMade(parts, x)).visitEnd();
            }
        }
        countsClass.visitEnd();
        Files.write(out.resolve("HostileCounts.class"), countsClass.toByteArray());
    }

    // Methods of 25 to 45 KB whose new code stays within 64 KB.
    static List<Shape> benchShapes() {
        return List.of(
            new Shape("BackwardCovered", "7000 backward, packed, end covered", 1, true, 7000, 120, 25, 0, 0,
                      false, true, 0, false, 0, false),
            new Shape("BackwardEndPlace", "6000 backward, one place at the end", 1, true, 6000, 120, 25, 0, 0,
                      false, false, 0, false, 0, false),
            new Shape("BackwardInRanges", "2400 backward, places in ranges", 1, true, 2400, 200, 20, 2000, 10,
                      true, false, 0, false, 0, false),
            new Shape("ForwardDistinct", "2000 forward, distinct targets", 1, false, 2000, 2000, 1, 1000, 16,
                      false, false, 0, false, 0, true),
            new Shape("ForwardSwitches", "2000 forward, 40 tableswitches", 1, false, 2000, 2000, 1, 1000, 16,
                      false, false, 40, false, 0, true),
            new Shape("ForwardUninitialized", "1500 forward, uninitialized, 200 locals", 1, false, 1500, 1500, 1,
                      1500, 16, false, false, 0, true, 200, true),
            new Shape("ManyMethods", "80 methods of 1000 forward", 80, false, 1000, 1000, 1, 3000, 16, false,
                      false, 0, false, 0, true));
    }

    // The same shapes at a size that the virtual machine runs quickly.
    static List<Shape> testShapes() {
        return List.of(
            new Shape("BackwardCovered", "", 1, true, 1000, 60, 25, 3000, 0, false, true, 0, false, 0, false),
            new Shape("BackwardEndPlace", "", 1, true, 1000, 60, 25, 3000, 0, false, false, 0, false, 0, false),
            new Shape("BackwardInRanges", "", 1, true, 600, 100, 20, 2000, 10, true, false, 0, false, 0, false),
            new Shape("ForwardDistinct", "", 1, false, 600, 600, 1, 3500, 16, false, false, 0, false, 0, true),
            new Shape("ForwardSwitches", "", 1, false, 600, 600, 1, 3500, 16, false, false, 10, false, 0, true),
            new Shape("ForwardUninitialized", "", 1, false, 400, 400, 1, 3500, 16, false, false, 0, true, 100, true),
            new Shape("ManyMethods", "", 4, false, 600, 600, 1, 3500, 16, false, false, 0, false, 0, true));
    }

    /** The parts of one method: {kind, argument}; a branch's argument is its target's number. */
    static List<int[]> layout(Shape s) {
        List<int[]> parts = new ArrayList<>();
        int[] unitCount = {0};
        java.util.function.IntConsumer units = n -> {
            for (int u = 0; u < n; u++) {
                parts.add(new int[] {UNIT, 0});
                if (s.placeEvery > 0 && ++unitCount[0] % s.placeEvery == 0)
                    parts.add(new int[] {s.coveredPlaces ? COVERED_PLACE : PLACE, 0});
            }
        };
        Runnable branches = () -> {
            for (int b = 0; b < s.branches; b++) parts.add(new int[] {BRANCH, -1});
        };
        Runnable targets = () -> {
            int switchEvery = s.switches > 0 ? Math.max(1, s.targets / s.switches) : 0;
            for (int t = 0; t < s.targets; t++) {
                parts.add(new int[] {TARGET, t});
                units.accept(s.unitsPerTarget);
                if (switchEvery > 0 && t % switchEvery == switchEvery / 2) parts.add(new int[] {SWITCH, 0});
            }
        };
        if (s.backward) {
            targets.run();
            units.accept(s.gapUnits);
            branches.run();
        } else {
            branches.run();
            units.accept(s.gapUnits);
            targets.run();
        }
        // Where each part starts (estimated for the switches), then the targets.
        int[] at = new int[parts.size()];
        List<Integer> targetAt = new ArrayList<>();
        for (int i = 0, position = 0; i < parts.size(); position += PART_BYTES[parts.get(i)[0]], i++) {
            at[i] = position;
            if (parts.get(i)[0] == TARGET) targetAt.add(position);
        }
        boolean[] taken = new boolean[targetAt.size()];
        for (int i = 0; i < parts.size(); i++) {
            if (parts.get(i)[0] != BRANCH) continue;
            int chosen = -1;
            for (int t = 0; t < targetAt.size(); t++) {
                int distance = targetAt.get(t) - at[i];
                boolean reaches = s.backward ? distance < 0 && -distance <= REACH : distance > 0 && distance <= REACH;
                if (reaches && !(s.distinctTargets && taken[t])) {
                    chosen = t;
                    if (s.backward) break;
                }
            }
            if (chosen >= 0) taken[chosen] = true;
            if (chosen < 0) throw new IllegalStateException(s.name + ": a branch without a target in reach");
            parts.get(i)[1] = chosen;
        }
        return parts;
    }

    /** The arrays one call with x creates, the parts run as the code does. */
    static int arraysMade(List<int[]> parts, int x) {
        int[] targetAt = new int[parts.size()];
        for (int i = 0; i < parts.size(); i++)
            if (parts.get(i)[0] == TARGET) targetAt[parts.get(i)[1]] = i;
        int arrays = 0;
        for (int i = 0, steps = 0; i < parts.size(); i++, steps++) {
            if (steps > 10 * parts.size()) throw new IllegalStateException("the layout loops");
            int[] part = parts.get(i);
            switch (part[0]) {
                case UNIT -> arrays++;
                case TARGET -> x++;
                case BRANCH -> { if (x == 0) i = targetAt[part[1]] - 1; }
                default -> { }
            }
        }
        return arrays;
    }

    static byte[] classFile(String name, Shape shape, List<int[]> parts) {
        ClassWriter cw = new ClassWriter(ClassWriter.COMPUTE_FRAMES);
        cw.visit(version, ACC_PUBLIC | ACC_SUPER, name, null, "java/lang/Object", null);
        // A constructor, so that a class whose far methods keep their code
        // has a method to rewrite.
        MethodVisitor init = cw.visitMethod(ACC_PUBLIC, "<init>", "()V", null, null);
        init.visitCode();
        init.visitVarInsn(ALOAD, 0);
        init.visitMethodInsn(INVOKESPECIAL, "java/lang/Object", "<init>", "()V", false);
        init.visitInsn(RETURN);
        init.visitMaxs(0, 0);
        init.visitEnd();
        for (int m = 0; m < shape.methods; m++) method(cw, "run" + m, shape, parts);
        cw.visitEnd();
        return cw.toByteArray();
    }

    static void method(ClassWriter cw, String name, Shape s, List<int[]> parts) {
        MethodVisitor mv = cw.visitMethod(ACC_PUBLIC | ACC_STATIC, name, "(I)I", null, null);
        mv.visitCode();
        Label[] targets = new Label[s.targets];
        for (int t = 0; t < targets.length; t++) targets[t] = new Label();
        // Every exception range is declared before its labels are visited.
        Label handler = new Label();
        Label start = new Label();
        Label end = new Label();
        List<Label[]> ranges = new ArrayList<>();
        for (int[] part : parts)
            if (part[0] == COVERED_PLACE) {
                Label[] range = {new Label(), new Label(), new Label()};
                mv.visitTryCatchBlock(range[0], range[2], handler, null);
                ranges.add(range);
            }
        if (s.coverEnd) mv.visitTryCatchBlock(start, end, handler, null);
        boolean handled = s.coverEnd || !ranges.isEmpty();
        if (handled) {
            mv.visitJumpInsn(GOTO, start);
            mv.visitLabel(handler);
            mv.visitInsn(POP);
            mv.visitInsn(ICONST_M1);
            mv.visitInsn(IRETURN);
        }
        mv.visitLabel(start);
        mv.visitInsn(ICONST_0);
        mv.visitVarInsn(ISTORE, 1);
        int local = 2;
        for (int l = 0; l < s.locals; l++) {
            switch (l % 3) {
                case 0 -> { mv.visitVarInsn(ILOAD, 0); mv.visitVarInsn(ISTORE, local); local += 1; }
                case 1 -> { mv.visitVarInsn(ILOAD, 0); mv.visitInsn(I2L); mv.visitVarInsn(LSTORE, local); local += 2; }
                default -> { mv.visitLdcInsn("local"); mv.visitVarInsn(ASTORE, local); local += 1; }
            }
        }
        if (s.uninitialized) {
            mv.visitTypeInsn(NEW, "java/lang/Object");
            mv.visitInsn(DUP);
        }
        int range = 0;
        for (int[] part : parts) {
            switch (part[0]) {
                case UNIT -> {
                    mv.visitInsn(ICONST_1);
                    mv.visitIntInsn(NEWARRAY, T_INT);
                    mv.visitInsn(POP);
                }
                case TARGET -> {
                    mv.visitLabel(targets[part[1]]);
                    mv.visitIincInsn(0, 1);
                    mv.visitIincInsn(1, 1);
                }
                case BRANCH -> {
                    mv.visitVarInsn(ILOAD, 0);
                    mv.visitJumpInsn(IFEQ, targets[part[1]]);
                }
                case PLACE -> {
                    Label next = new Label();
                    mv.visitJumpInsn(GOTO, next);
                    mv.visitLabel(next);
                }
                case COVERED_PLACE -> {
                    Label[] r = ranges.get(range++);
                    mv.visitLabel(r[0]);
                    mv.visitJumpInsn(GOTO, r[1]);
                    mv.visitLabel(r[1]);
                    mv.visitInsn(NOP);
                    mv.visitLabel(r[2]);
                }
                case SWITCH -> {
                    Label next = new Label();
                    mv.visitVarInsn(ILOAD, 0);
                    mv.visitTableSwitchInsn(0, 2, next, next, next, next);
                    mv.visitLabel(next);
                }
                default -> throw new IllegalStateException("unknown part");
            }
        }
        if (s.uninitialized) {
            mv.visitMethodInsn(INVOKESPECIAL, "java/lang/Object", "<init>", "()V", false);
            mv.visitInsn(POP);
        }
        mv.visitVarInsn(ILOAD, 1);
        mv.visitVarInsn(ILOAD, 0);
        mv.visitInsn(IADD);
        mv.visitInsn(IRETURN);
        mv.visitLabel(end);
        mv.visitMaxs(0, 0);
        mv.visitEnd();
    }
}
