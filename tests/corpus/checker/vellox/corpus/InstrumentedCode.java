package vellox.corpus;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.FieldInsnNode;
import org.objectweb.asm.tree.FrameNode;
import org.objectweb.asm.tree.IincInsnNode;
import org.objectweb.asm.tree.InsnNode;
import org.objectweb.asm.tree.IntInsnNode;
import org.objectweb.asm.tree.InvokeDynamicInsnNode;
import org.objectweb.asm.tree.JumpInsnNode;
import org.objectweb.asm.tree.LabelNode;
import org.objectweb.asm.tree.LdcInsnNode;
import org.objectweb.asm.tree.LineNumberNode;
import org.objectweb.asm.tree.LocalVariableNode;
import org.objectweb.asm.tree.LookupSwitchInsnNode;
import org.objectweb.asm.tree.MethodInsnNode;
import org.objectweb.asm.tree.MethodNode;
import org.objectweb.asm.tree.MultiANewArrayInsnNode;
import org.objectweb.asm.tree.TableSwitchInsnNode;
import org.objectweb.asm.tree.TryCatchBlockNode;
import org.objectweb.asm.tree.TypeInsnNode;
import org.objectweb.asm.tree.VarInsnNode;

/**
 * Holds a rewritten method against its input: the new code must be the input
 * code with exactly the expected tracker calls inserted, and every branch,
 * switch target, exception range, line number, local variable range and
 * stack map frame must lead to the instruction it led to before. Every type
 * annotation inside the code must name the same instruction (the input
 * instruction itself, never an inserted one), the same exception handler or
 * the same local variable ranges as in the input.
 *
 * Instructions are compared by position in the list of real instructions
 * (labels, line numbers and frames left out). Control sent to input
 * instruction k must arrive at arrive[k] in the new code: behind the entry
 * sequence for the first instruction, in front of the return tracker for a
 * return (so that a branch to a return runs it), behind the array tracker for
 * the instruction after an array creation. The input instruction k itself
 * stands at same[k]: behind the return tracker for a return.
 *
 * In code with stack maps a conditional branch that no longer reached may
 * jump to a trampoline instead, a goto (goto_w) to its target standing
 * behind an input instruction after which control never goes on, in front
 * of everything inserted there, with the target's frame. Trampolines are
 * told from input gotos by position: in a run of gotos, those that the input
 * lacks are taken as standing at the run's end.
 */
final class InstrumentedCode {
    /** The tracker class and the names of its four methods. */
    record Trackers(String owner, String enter, String leave, String objectInit, String newArray) {}

    /** The tracker that the corpus runner names. */
    static final Trackers CORPUS = new Trackers("vellox/test/Tracker", "enter", "leave", "objectInit", "newArray");
    static final String NUMBERS_DESC = "(II)V";
    static final String OBJECT_DESC = "(Ljava/lang/Object;)V";

    enum Result { MATCHES, KEPT_INPUT, MISMATCH }

    /** Signals the first difference; the positions after it mean nothing. */
    private static final class Mismatch extends Exception {
        Mismatch(String message) {
            super(message, null, false, false);
        }
    }

    private InstrumentedCode() {}

    /**
     * Compares one method. A method the library was to rewrite but left as it
     * was gives KEPT_INPUT (the caller decides whether that is allowed).
     * Problems are appended to `problems` for MISMATCH.
     */
    static Result compare(MethodNode in, MethodNode out, MethodSelection.Kind kind,
                          int classNumber, int methodNumber, List<String> problems) {
        return compare(CORPUS, in, out, kind, classNumber, methodNumber, problems);
    }

    static Result compare(Trackers trackers, MethodNode in, MethodNode out, MethodSelection.Kind kind,
                          int classNumber, int methodNumber, List<String> problems) {
        if (kind != MethodSelection.Kind.UNCHANGED && !callsTracker(trackers, out)) {
            List<String> ignored = new ArrayList<>();
            if (new Matcher(trackers, in, out, MethodSelection.Kind.UNCHANGED, classNumber, methodNumber)
                    .run(ignored))
                return Result.KEPT_INPUT;
        }
        return new Matcher(trackers, in, out, kind, classNumber, methodNumber).run(problems)
                ? Result.MATCHES : Result.MISMATCH;
    }

    static boolean callsTracker(Trackers trackers, MethodNode method) {
        for (AbstractInsnNode insn : method.instructions)
            if (insn instanceof MethodInsnNode call && call.owner.equals(trackers.owner())) return true;
        return false;
    }

    /** A method's code split into real instructions, label positions and frames. */
    private static final class Code {
        final List<AbstractInsnNode> real = new ArrayList<>();
        final Map<LabelNode, Integer> labelIndex = new HashMap<>();
        final List<Integer> framePositions = new ArrayList<>();
        final List<FrameNode> frames = new ArrayList<>();
        final List<int[]> lines = new ArrayList<>();  // {line, position}

        Code(MethodNode method) {
            for (AbstractInsnNode insn : method.instructions) {
                if (insn instanceof LabelNode label) {
                    labelIndex.put(label, real.size());
                } else if (insn instanceof FrameNode frame) {
                    framePositions.add(real.size());
                    frames.add(frame);
                } else if (insn instanceof LineNumberNode line) {
                    lines.add(new int[] {line.line, -1});  // position resolved below
                } else if (insn.getOpcode() >= 0) {
                    real.add(insn);
                }
            }
            int n = 0;
            for (AbstractInsnNode insn : method.instructions)
                if (insn instanceof LineNumberNode line) lines.get(n++)[1] = labelIndex.get(line.start);
        }

        int at(LabelNode label) {
            Integer index = labelIndex.get(label);
            return index == null ? -1 : index;
        }
    }

    private static final class Matcher {
        final Trackers trackers;
        final MethodNode inMethod, outMethod;
        final Code in, out;
        final MethodSelection.Kind kind;
        final int classNumber, methodNumber;
        final int[] arrive;
        final int[] same;
        final List<LabelNode[]> branches = new ArrayList<>();  // {input label, new label}
        final List<LabelNode[]> conditionals = new ArrayList<>();  // the same, of conditional branches
        final java.util.Set<Integer> trampolines = new java.util.LinkedHashSet<>();  // new positions
        int j;  // next new instruction to match

        Matcher(Trackers trackers, MethodNode inMethod, MethodNode outMethod, MethodSelection.Kind kind,
                int classNumber, int methodNumber) {
            this.trackers = trackers;
            this.inMethod = inMethod;
            this.outMethod = outMethod;
            this.in = new Code(inMethod);
            this.out = new Code(outMethod);
            this.kind = kind;
            this.classNumber = classNumber;
            this.methodNumber = methodNumber;
            this.arrive = new int[in.real.size() + 1];
            this.same = new int[in.real.size()];
        }

        boolean run(List<String> problems) {
            try {
                matchCode();
                checkBranches();
                checkMaxs();
                checkTryCatchBlocks();
                checkLineNumbers();
                checkLocalVariables();
                checkFrames();
                String annotations = TypeAnnotations.check(inMethod, outMethod, new TypeAnnotations.Alignment(
                        in.real, out.real, same, arrive, in.labelIndex, out.labelIndex));
                if (annotations != null) throw new Mismatch(annotations);
                return true;
            } catch (Mismatch mismatch) {
                problems.add(outMethod.name + outMethod.desc + ": " + mismatch.getMessage());
                return false;
            }
        }

        void matchCode() throws Mismatch {
            boolean tracked = kind == MethodSelection.Kind.TRACKED;
            for (int k = 0; k < in.real.size(); k++) {
                AbstractInsnNode insn = in.real.get(k);
                if (k > 0 && endsControl(in.real.get(k - 1).getOpcode()) && insn.getOpcode() != Opcodes.GOTO)
                    takeTrampolines();
                if (k == 0 && tracked) expectNumbersTracker(trackers.enter());
                if (k == 0 && kind == MethodSelection.Kind.OBJECT_INIT) {
                    expect(next -> next.getOpcode() == Opcodes.ALOAD && ((VarInsnNode) next).var == 0,
                           "aload_0 of the object-init sequence");
                    expectTracker(trackers.objectInit(), OBJECT_DESC);
                }
                arrive[k] = j;
                if (tracked && isReturn(insn.getOpcode())) expectNumbersTracker(trackers.leave());
                same[k] = j;
                matchInstruction(k, insn);
                if (kind != MethodSelection.Kind.UNCHANGED && createsArray(insn.getOpcode())) {
                    expect(next -> next.getOpcode() == Opcodes.DUP, "dup of the array tracker");
                    expectTracker(trackers.newArray(), OBJECT_DESC);
                }
            }
            if (!in.real.isEmpty() && endsControl(in.real.get(in.real.size() - 1).getOpcode())) takeTrampolines();
            arrive[in.real.size()] = j;
            if (j != out.real.size())
                throw new Mismatch((out.real.size() - j) + " instructions more than expected at the end");
        }

        /** The trampolines in front of the next input instruction (or the end). */
        void takeTrampolines() {
            if (in.frames.isEmpty()) return;  // without stack maps a branch is inverted instead
            while (j < out.real.size() && out.real.get(j).getOpcode() == Opcodes.GOTO) trampolines.add(j++);
        }

        void expect(java.util.function.Predicate<AbstractInsnNode> test, String what)
                throws Mismatch {
            if (j < out.real.size() && test.test(out.real.get(j))) {
                j++;
                return;
            }
            throw new Mismatch("expected " + what + " at instruction " + j + ", found " + describe(j));
        }

        void expectNumbersTracker(String name) throws Mismatch {
            expect(next -> pushes(next, classNumber),
                   "push of class number " + Integer.toUnsignedString(classNumber));
            expect(next -> pushes(next, methodNumber), "push of method number " + methodNumber);
            expectTracker(name, NUMBERS_DESC);
        }

        void expectTracker(String name, String desc) throws Mismatch {
            expect(next -> next instanceof MethodInsnNode call && call.getOpcode() == Opcodes.INVOKESTATIC
                           && call.owner.equals(trackers.owner()) && call.name.equals(name)
                           && call.desc.equals(desc) && !call.itf,
                   "invokestatic " + trackers.owner() + "." + name + desc);
        }

        String describe(int index) {
            if (index >= out.real.size()) return "the end of the code";
            AbstractInsnNode insn = out.real.get(index);
            String text = "opcode " + insn.getOpcode();
            if (insn instanceof MethodInsnNode call) text += " " + call.owner + "." + call.name + call.desc;
            return text;
        }

        void matchInstruction(int k, AbstractInsnNode a) throws Mismatch {
            if (j >= out.real.size()) throw new Mismatch("the new code ends before input instruction " + k);
            AbstractInsnNode b = out.real.get(j);
            if (a instanceof JumpInsnNode jump && isConditional(a.getOpcode())
                    && b.getOpcode() == inverse(a.getOpcode()) && j + 1 < out.real.size()
                    && out.real.get(j + 1).getOpcode() == Opcodes.GOTO) {
                // A conditional branch that no longer reached: inverted over a goto_w.
                if (out.at(((JumpInsnNode) b).label) != j + 2)
                    throw new Mismatch("the inverted branch at " + j + " does not skip its goto_w");
                branches.add(new LabelNode[] {jump.label, ((JumpInsnNode) out.real.get(j + 1)).label});
                j += 2;
                return;
            }
            if (a.getOpcode() != b.getOpcode() || !sameOperands(a, b))
                throw new Mismatch("input instruction " + k + " (opcode " + a.getOpcode()
                                   + ") became " + describe(j) + " at " + j);
            j++;
        }

        boolean sameOperands(AbstractInsnNode a, AbstractInsnNode b) {
            if (a instanceof InsnNode) return true;
            if (a instanceof IntInsnNode x) return x.operand == ((IntInsnNode) b).operand;
            if (a instanceof VarInsnNode x) return x.var == ((VarInsnNode) b).var;
            if (a instanceof TypeInsnNode x) return x.desc.equals(((TypeInsnNode) b).desc);
            if (a instanceof FieldInsnNode x) {
                FieldInsnNode y = (FieldInsnNode) b;
                return x.owner.equals(y.owner) && x.name.equals(y.name) && x.desc.equals(y.desc);
            }
            if (a instanceof MethodInsnNode x) {
                MethodInsnNode y = (MethodInsnNode) b;
                return x.owner.equals(y.owner) && x.name.equals(y.name) && x.desc.equals(y.desc)
                       && x.itf == y.itf;
            }
            if (a instanceof InvokeDynamicInsnNode x) {
                InvokeDynamicInsnNode y = (InvokeDynamicInsnNode) b;
                return x.name.equals(y.name) && x.desc.equals(y.desc) && x.bsm.equals(y.bsm)
                       && Arrays.equals(x.bsmArgs, y.bsmArgs);
            }
            if (a instanceof JumpInsnNode x) {
                LabelNode[] pair = {x.label, ((JumpInsnNode) b).label};
                (isConditional(a.getOpcode()) ? conditionals : branches).add(pair);
                return true;
            }
            if (a instanceof LdcInsnNode x) return Objects.equals(x.cst, ((LdcInsnNode) b).cst);
            if (a instanceof IincInsnNode x) {
                IincInsnNode y = (IincInsnNode) b;
                return x.var == y.var && x.incr == y.incr;
            }
            if (a instanceof TableSwitchInsnNode x) {
                TableSwitchInsnNode y = (TableSwitchInsnNode) b;
                if (x.min != y.min || x.max != y.max || x.labels.size() != y.labels.size()) return false;
                addTargets(x.dflt, y.dflt, x.labels, y.labels);
                return true;
            }
            if (a instanceof LookupSwitchInsnNode x) {
                LookupSwitchInsnNode y = (LookupSwitchInsnNode) b;
                if (!x.keys.equals(y.keys) || x.labels.size() != y.labels.size()) return false;
                addTargets(x.dflt, y.dflt, x.labels, y.labels);
                return true;
            }
            if (a instanceof MultiANewArrayInsnNode x) {
                MultiANewArrayInsnNode y = (MultiANewArrayInsnNode) b;
                return x.desc.equals(y.desc) && x.dims == y.dims;
            }
            return false;
        }

        void addTargets(LabelNode inDefault, LabelNode outDefault, List<LabelNode> inLabels,
                        List<LabelNode> outLabels) {
            branches.add(new LabelNode[] {inDefault, outDefault});
            for (int i = 0; i < inLabels.size(); i++)
                branches.add(new LabelNode[] {inLabels.get(i), outLabels.get(i)});
        }

        /** Where control sent to the input label must arrive in the new code. */
        int arrival(LabelNode inLabel) throws Mismatch {
            int k = in.at(inLabel);
            if (k < 0) throw new Mismatch("an input label outside the code");
            return arrive[k];
        }

        int position(LabelNode outLabel) throws Mismatch {
            int position = out.at(outLabel);
            if (position < 0) throw new Mismatch("a label outside the new code");
            return position;
        }

        void checkBranches() throws Mismatch {
            java.util.Set<Integer> arrivals = new java.util.HashSet<>();
            for (int a : arrive) arrivals.add(a);
            for (int t : trampolines) {
                int lands = position(((JumpInsnNode) out.real.get(t)).label);
                if (!arrivals.contains(lands) || trampolines.contains(lands))
                    throw new Mismatch("the trampoline at " + t + " jumps to " + lands + ", where no input instruction stands");
            }
            for (LabelNode[] pair : conditionals) {
                int want = arrival(pair[0]);
                int got = position(pair[1]);
                if (trampolines.contains(got)) got = position(((JumpInsnNode) out.real.get(got)).label);
                if (want != got)
                    throw new Mismatch("a conditional branch to input instruction " + in.at(pair[0])
                                       + " lands at new instruction " + got + ", not " + want);
            }
            for (LabelNode[] pair : branches) {
                int want = arrival(pair[0]);
                int got = position(pair[1]);
                if (want != got)
                    throw new Mismatch("a branch to input instruction " + in.at(pair[0])
                                       + " lands at new instruction " + got + ", not " + want);
            }
        }

        void checkMaxs() throws Mismatch {
            int growth = switch (kind) {
                case TRACKED -> 2;      // class and method number
                case OBJECT_INIT -> 1;  // the object
                case UNCHANGED -> 0;
            };
            if (outMethod.maxStack != inMethod.maxStack + growth)
                throw new Mismatch("max_stack " + outMethod.maxStack + ", expected "
                                   + (inMethod.maxStack + growth));
            if (outMethod.maxLocals != inMethod.maxLocals)
                throw new Mismatch("max_locals changed from " + inMethod.maxLocals + " to "
                                   + outMethod.maxLocals);
        }

        void checkTryCatchBlocks() throws Mismatch {
            List<TryCatchBlockNode> a = inMethod.tryCatchBlocks, b = outMethod.tryCatchBlocks;
            if (a.size() != b.size())
                throw new Mismatch(b.size() + " exception table entries instead of " + a.size());
            for (int i = 0; i < a.size(); i++) {
                TryCatchBlockNode x = a.get(i), y = b.get(i);
                if (!Objects.equals(x.type, y.type)
                        || position(y.start) != arrival(x.start)
                        || position(y.end) != arrival(x.end)
                        || position(y.handler) != arrival(x.handler))
                    throw new Mismatch("exception table entry " + i + " does not cover the same code");
            }
        }

        /** Tables whose entries start at offset 0 keep 0, covering the entry sequence too. */
        int startArrival(int k) {
            return k == 0 ? 0 : arrive[k];
        }

        void checkLineNumbers() throws Mismatch {
            if (in.lines.size() != out.lines.size())
                throw new Mismatch(out.lines.size() + " line numbers instead of " + in.lines.size());
            for (int i = 0; i < in.lines.size(); i++) {
                int[] x = in.lines.get(i), y = out.lines.get(i);
                if (x[0] != y[0] || y[1] != startArrival(x[1]))
                    throw new Mismatch("line " + x[0] + " starts at new instruction " + y[1]
                                       + ", not " + startArrival(x[1]));
            }
        }

        void checkLocalVariables() throws Mismatch {
            List<LocalVariableNode> a = inMethod.localVariables, b = outMethod.localVariables;
            int inCount = a == null ? 0 : a.size(), outCount = b == null ? 0 : b.size();
            if (inCount != outCount)
                throw new Mismatch(outCount + " local variables instead of " + inCount);
            for (int i = 0; i < inCount; i++) {
                LocalVariableNode x = a.get(i), y = b.get(i);
                if (!x.name.equals(y.name) || !x.desc.equals(y.desc)
                        || !Objects.equals(x.signature, y.signature) || x.index != y.index
                        || position(y.start) != startArrival(in.at(x.start))
                        || position(y.end) != arrival(x.end))
                    throw new Mismatch("local variable " + x.name + " does not cover the same code");
            }
        }

        /** The input's frames where they were; each trampoline's its target's. */
        void checkFrames() throws Mismatch {
            List<FrameNode> frames = new ArrayList<>();
            List<Integer> positions = new ArrayList<>();
            Map<Integer, FrameNode> framesAt = new HashMap<>();
            for (int i = 0; i < out.frames.size(); i++) framesAt.put(out.framePositions.get(i), out.frames.get(i));
            for (int i = 0; i < out.frames.size(); i++) {
                int at = out.framePositions.get(i);
                if (!trampolines.contains(at)) {
                    frames.add(out.frames.get(i));
                    positions.add(at);
                    continue;
                }
                FrameNode own = out.frames.get(i);
                FrameNode target = framesAt.get(position(((JumpInsnNode) out.real.get(at)).label));
                if (target == null || own.type != target.type || !sameNewTypes(own.local, target.local)
                        || !sameNewTypes(own.stack, target.stack))
                    throw new Mismatch("the trampoline at " + at + " has another frame than its target");
            }
            for (int t : trampolines)
                if (!framesAt.containsKey(t)) throw new Mismatch("the trampoline at " + t + " has no frame");
            if (in.frames.size() != frames.size())
                throw new Mismatch(frames.size() + " stack map frames instead of " + in.frames.size());
            for (int i = 0; i < in.frames.size(); i++) {
                int want = arrive[in.framePositions.get(i)];
                int got = positions.get(i);
                if (want != got)
                    throw new Mismatch("stack map frame " + i + " lies at new instruction " + got
                                       + ", not " + want);
                FrameNode x = in.frames.get(i), y = frames.get(i);
                if (x.type != y.type || !sameTypes(x.local, y.local) || !sameTypes(x.stack, y.stack))
                    throw new Mismatch("stack map frame " + i + " holds other types");
            }
        }

        /** Types of an input frame and of its new one: an Uninitialized names the same new, moved. */
        boolean sameTypes(List<Object> a, List<Object> b) throws Mismatch {
            return sameTypes(a, b, true);
        }

        /** Types of two frames of the new code: an Uninitialized names the same new. */
        boolean sameNewTypes(List<Object> a, List<Object> b) throws Mismatch {
            return sameTypes(a, b, false);
        }

        boolean sameTypes(List<Object> a, List<Object> b, boolean aIsInput) throws Mismatch {
            int n = a == null ? 0 : a.size();
            if (n != (b == null ? 0 : b.size())) return false;
            for (int i = 0; i < n; i++) {
                Object x = a.get(i), y = b.get(i);
                if (x instanceof LabelNode label) {
                    // Uninitialized(offset of the `new`).
                    int want = aIsInput ? arrival(label) : position(label);
                    if (!(y instanceof LabelNode other) || position(other) != want) return false;
                } else if (!x.equals(y)) {
                    return false;
                }
            }
            return true;
        }
    }

    static boolean isReturn(int opcode) {
        return opcode >= Opcodes.IRETURN && opcode <= Opcodes.RETURN;
    }

    /** Instructions after which control never goes on to the next. */
    static boolean endsControl(int opcode) {
        return opcode == Opcodes.GOTO || opcode == Opcodes.ATHROW || opcode == Opcodes.RET
               || opcode == Opcodes.TABLESWITCH || opcode == Opcodes.LOOKUPSWITCH || isReturn(opcode);
    }

    static boolean createsArray(int opcode) {
        return opcode == Opcodes.NEWARRAY || opcode == Opcodes.ANEWARRAY
               || opcode == Opcodes.MULTIANEWARRAY;
    }

    static boolean isConditional(int opcode) {
        return (opcode >= Opcodes.IFEQ && opcode <= Opcodes.IF_ACMPNE)
               || opcode == Opcodes.IFNULL || opcode == Opcodes.IFNONNULL;
    }

    /** The conditional branch taken exactly when the given one is not. */
    static int inverse(int opcode) {
        if (opcode == Opcodes.IFNULL) return Opcodes.IFNONNULL;
        if (opcode == Opcodes.IFNONNULL) return Opcodes.IFNULL;
        // ifeq/ifne, iflt/ifge, ... come in pairs whose first opcode is odd.
        return (opcode - Opcodes.IFEQ) % 2 == 0 ? opcode + 1 : opcode - 1;
    }

    /**
     * The push the library uses for a class or method number, an unsigned
     * 32-bit value (above 0x7fff an Integer constant with the same bits).
     */
    static boolean pushes(AbstractInsnNode insn, int bits) {
        long value = Integer.toUnsignedLong(bits);
        if (value <= 5) return insn.getOpcode() == Opcodes.ICONST_0 + (int) value;
        if (value <= 0x7f) return insn.getOpcode() == Opcodes.BIPUSH && ((IntInsnNode) insn).operand == value;
        if (value <= 0x7fff) return insn.getOpcode() == Opcodes.SIPUSH && ((IntInsnNode) insn).operand == value;
        return insn instanceof LdcInsnNode ldc && Integer.valueOf(bits).equals(ldc.cst);
    }
}
