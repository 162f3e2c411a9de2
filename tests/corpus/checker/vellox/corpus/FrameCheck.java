package vellox.corpus;

import java.util.List;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.Type;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.ClassNode;
import org.objectweb.asm.tree.FrameNode;
import org.objectweb.asm.tree.InsnList;
import org.objectweb.asm.tree.JumpInsnNode;
import org.objectweb.asm.tree.LabelNode;
import org.objectweb.asm.tree.LookupSwitchInsnNode;
import org.objectweb.asm.tree.MethodNode;
import org.objectweb.asm.tree.TableSwitchInsnNode;
import org.objectweb.asm.tree.TryCatchBlockNode;
import org.objectweb.asm.tree.analysis.Analyzer;
import org.objectweb.asm.tree.analysis.AnalyzerException;
import org.objectweb.asm.tree.analysis.BasicValue;
import org.objectweb.asm.tree.analysis.Frame;

/**
 * Verifies a method on its own, as the virtual machine would: ASM's Analyzer
 * with a type-checking interpreter runs over the code (operand types,
 * max_stack, max_locals, handlers), every declared stack map frame must
 * admit the types that the analysis finds at its instruction, and every
 * instruction that needs a frame (a branch or switch target, a handler, an
 * instruction behind an unconditional jump) must have one.
 */
final class FrameCheck {
    private static final int FIRST_VERSION_WITH_STACK_MAPS = Opcodes.V1_6;

    private FrameCheck() {}

    /** Null when the method passes, else the first problem. */
    static String check(ClassNode owner, MethodNode method, ClassHierarchy hierarchy) {
        if (method.instructions.size() == 0) return null;
        Type current = Type.getObjectType(owner.name);
        Type superType = owner.superName == null ? null : Type.getObjectType(owner.superName);
        List<Type> interfaces = owner.interfaces.stream().map(Type::getObjectType).toList();
        boolean isInterface = (owner.access & Opcodes.ACC_INTERFACE) != 0;
        HierarchyVerifier verifier =
            new HierarchyVerifier(hierarchy, current, superType, interfaces, isInterface);
        Frame<BasicValue>[] frames;
        try {
            frames = new Analyzer<>(verifier).analyze(owner.name, method);
        } catch (AnalyzerException e) {
            return "analyzer: " + e.getMessage();
        }
        String problem = checkDeclaredFrames(method, frames, verifier);
        if (problem == null && (owner.version & 0xffff) >= FIRST_VERSION_WITH_STACK_MAPS)
            problem = checkFramePlacement(method);
        return problem;
    }

    private static String checkDeclaredFrames(MethodNode method, Frame<BasicValue>[] frames,
                                              HierarchyVerifier verifier) {
        InsnList code = method.instructions;
        for (int i = 0; i < code.size(); i++) {
            if (!(code.get(i) instanceof FrameNode declared)) continue;
            Frame<BasicValue> computed = frames[i];
            if (computed == null) continue;  // unreachable code: nothing flows in
            String problem = compare(declared, computed, verifier);
            if (problem != null) return "frame before instruction " + realIndex(code, i) + ": " + problem;
        }
        return null;
    }

    private static String compare(FrameNode declared, Frame<BasicValue> computed,
                                  HierarchyVerifier verifier) {
        if (declared.type != Opcodes.F_NEW) return "frame not expanded";
        int slot = 0;
        for (Object type : declared.local) {
            if (slot >= computed.getLocals()) return "more locals than max_locals";
            String problem = admits(type, computed.getLocal(slot), verifier);
            if (problem != null) return "local " + slot + ": " + problem;
            slot += isWide(type) ? 2 : 1;
        }
        int stackSize = declared.stack.size();
        if (stackSize != computed.getStackSize())
            return "stack of " + stackSize + " items where the code has " + computed.getStackSize();
        for (int i = 0; i < stackSize; i++) {
            String problem = admits(declared.stack.get(i), computed.getStack(i), verifier);
            if (problem != null) return "stack item " + i + ": " + problem;
        }
        return null;
    }

    private static boolean isWide(Object type) {
        return type == Opcodes.LONG || type == Opcodes.DOUBLE;
    }

    /** Whether a declared verification type admits the value the analysis found. */
    private static String admits(Object type, BasicValue value, HierarchyVerifier verifier) {
        if (type == Opcodes.TOP) return null;
        Type found = value == null ? null : value.getType();
        if (type == Opcodes.INTEGER) return sortIs(found, Type.INT, "int");
        if (type == Opcodes.FLOAT) return sortIs(found, Type.FLOAT, "float");
        if (type == Opcodes.LONG) return sortIs(found, Type.LONG, "long");
        if (type == Opcodes.DOUBLE) return sortIs(found, Type.DOUBLE, "double");
        boolean reference = found != null && HierarchyVerifier.isReference(found);
        // The analysis does not tell uninitialized objects apart; null is a reference too.
        if (type == Opcodes.NULL || type == Opcodes.UNINITIALIZED_THIS || type instanceof LabelNode)
            return reference ? null : "a reference expected, found " + found;
        if (type instanceof String name) {
            if (!reference) return name + " expected, found " + found;
            BasicValue expected = new BasicValue(Type.getObjectType(name));
            return verifier.isSubTypeOf(value, expected) ? null : name + " expected, found " + found;
        }
        return "unknown verification type " + type;
    }

    private static String sortIs(Type found, int sort, String name) {
        return found != null && found.getSort() == sort ? null : name + " expected, found " + found;
    }

    /** The virtual machine's rule: frames where control arrives other than by falling through. */
    private static String checkFramePlacement(MethodNode method) {
        InsnList code = method.instructions;
        boolean[] framed = new boolean[code.size()];
        boolean pending = false;
        for (int i = 0; i < code.size(); i++) {
            AbstractInsnNode insn = code.get(i);
            if (insn instanceof FrameNode) pending = true;
            if (insn.getOpcode() >= 0) {
                framed[i] = pending;
                pending = false;
            }
        }
        for (int i = 0; i < code.size(); i++) {
            AbstractInsnNode insn = code.get(i);
            String problem = null;
            if (insn instanceof JumpInsnNode jump) {
                problem = needsFrame(code, framed, jump.label, "branch target");
            } else if (insn instanceof TableSwitchInsnNode table) {
                problem = needsFrame(code, framed, table.dflt, "switch default");
                for (LabelNode label : table.labels)
                    if (problem == null) problem = needsFrame(code, framed, label, "switch target");
            } else if (insn instanceof LookupSwitchInsnNode lookup) {
                problem = needsFrame(code, framed, lookup.dflt, "switch default");
                for (LabelNode label : lookup.labels)
                    if (problem == null) problem = needsFrame(code, framed, label, "switch target");
            }
            if (problem == null && endsFlow(insn.getOpcode())) {
                AbstractInsnNode next = nextReal(insn);
                if (next != null && !framed[code.indexOf(next)])
                    problem = "no frame behind the unconditional instruction at " + realIndex(code, i);
            }
            if (problem != null) return problem;
        }
        for (TryCatchBlockNode handler : method.tryCatchBlocks) {
            String problem = needsFrame(code, framed, handler.handler, "exception handler");
            if (problem != null) return problem;
        }
        return null;
    }

    private static String needsFrame(InsnList code, boolean[] framed, LabelNode label, String what) {
        AbstractInsnNode target = nextReal(label);
        if (target == null) return what + " past the end of the code";
        return framed[code.indexOf(target)] ? null : "no frame at the " + what + " at instruction "
                                                     + realIndex(code, code.indexOf(target));
    }

    private static boolean endsFlow(int opcode) {
        return opcode == Opcodes.GOTO || opcode == Opcodes.ATHROW || opcode == Opcodes.RET
               || opcode == Opcodes.TABLESWITCH || opcode == Opcodes.LOOKUPSWITCH
               || InstrumentedCode.isReturn(opcode);
    }

    private static AbstractInsnNode nextReal(AbstractInsnNode insn) {
        AbstractInsnNode next = insn.getNext();
        while (next != null && next.getOpcode() < 0) next = next.getNext();
        return next;
    }

    /** Position among the real instructions, for messages. */
    private static int realIndex(InsnList code, int listIndex) {
        int real = 0;
        for (int i = 0; i < listIndex; i++) if (code.get(i).getOpcode() >= 0) real++;
        return real;
    }
}
