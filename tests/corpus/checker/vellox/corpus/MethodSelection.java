package vellox.corpus;

import org.objectweb.asm.Opcodes;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.MethodNode;

/**
 * Which methods of a class the library rewrites, and how, stated
 * independently of the library: the checker holds every new image to it.
 */
final class MethodSelection {
    enum Kind {
        /** No code, or code the library leaves alone: copied byte for byte. */
        UNCHANGED,
        /** Call tracker at entry, return tracker before every return, array tracker behind every array creation. */
        TRACKED,
        /** java/lang/Object's no-argument constructor: object-init tracker at entry, array trackers, nothing else. */
        OBJECT_INIT,
    }

    private MethodSelection() {}

    /** The selection for a system class, as the corpus runner asks for. */
    static Kind kindOf(String className, MethodNode method) {
        return kindOf(className, method, true);
    }

    static Kind kindOf(String className, MethodNode method, boolean systemClass) {
        if (method.instructions.size() == 0) return Kind.UNCHANGED;  // abstract or native
        if (className.equals("java/lang/Object") && method.name.equals("<init>")
                && method.desc.equals("()V"))
            return Kind.OBJECT_INIT;
        if (isLeftAloneEverywhere(method)) return Kind.UNCHANGED;
        // An empty finalizer is no finalizer to the VM, in every class.
        if (method.name.equals("finalize") && isLoneReturn(method)) return Kind.UNCHANGED;
        if (systemClass && isLeftAlone(className, method)) return Kind.UNCHANGED;
        return Kind.TRACKED;
    }

    private static boolean isLeftAloneEverywhere(MethodNode method) {
        return method.name.equals("currentThread0") || method.name.equals("getJavaLangAccess");
    }

    // Methods of system classes that run before a tracker could, or while the
    // runtime is not ready for one, and their empty constructors.
    private static boolean isLeftAlone(String className, MethodNode method) {
        String name = method.name;
        if (name.equals("<init>") && isLoneReturn(method)) return true;
        if (name.equals("<clinit>")) return true;
        return className.equals("java/lang/Thread") && name.equals("currentThread");
    }

    /** Code of one byte: a lone `return`. */
    private static boolean isLoneReturn(MethodNode method) {
        int real = 0;
        boolean isReturn = false;
        for (AbstractInsnNode insn : method.instructions) {
            if (insn.getOpcode() < 0) continue;
            real++;
            isReturn = insn.getOpcode() == Opcodes.RETURN;
        }
        return real == 1 && isReturn;
    }
}
