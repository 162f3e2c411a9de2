package vellox.bench;

import org.objectweb.asm.ClassVisitor;
import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.tree.AbstractInsnNode;
import org.objectweb.asm.tree.InsnNode;
import org.objectweb.asm.tree.MethodNode;

/**
 * The transformation vellox makes, written with ASM's visitors: the call
 * tracker at each method's entry and the return tracker in front of each
 * return, both given the class number and the method number; dup and the
 * newarray tracker behind each array creation; the object-init tracker at
 * the start of the root class's no-argument constructor. Methods are left
 * alone by vellox's rules for system classes.
 */
final class TrackerTransform extends ClassVisitor {
    static final String TRACKER = "vellox/bench/Tracker";

    private final int classNumber;
    private final boolean systemClass;
    private boolean rootClass;
    private boolean threadClass;
    private int methodNumber;
    private boolean inserted;

    TrackerTransform(ClassVisitor next, int classNumber, boolean systemClass) {
        super(Opcodes.ASM9, next);
        this.classNumber = classNumber;
        this.systemClass = systemClass;
    }

    /** Whether any tracker call went in: otherwise the class needs no change. */
    boolean inserted() {
        return inserted;
    }

    void noteInserted() {
        inserted = true;
    }

    @Override
    public void visit(int version, int access, String name, String signature, String superName,
            String[] interfaces) {
        rootClass = superName == null;
        threadClass = name.equals("java/lang/Thread");
        super.visit(version, access, name, signature, superName, interfaces);
    }

    @Override
    public MethodVisitor visitMethod(int access, String name, String descriptor, String signature,
            String[] exceptions) {
        int number = methodNumber++;
        MethodVisitor next = super.visitMethod(access, name, descriptor, signature, exceptions);
        if (rootClass && name.equals("<init>") && descriptor.equals("()V"))
            return new TrackerCalls(next, this, classNumber, number, true);
        if (name.equals("currentThread0") || name.equals("getJavaLangAccess")) return next;
        // A body of one single-byte instruction is left alone: for finalize
        // in every class (the VM treats an empty finalizer as none), for
        // constructors in system classes. Only the root class's constructors
        // can have one: any other must call its superclass's constructor.
        if (name.equals("finalize"))
            return new OneByteBodyCheck(access, name, descriptor, signature, exceptions, next, number);
        if (systemClass) {
            if (name.equals("<clinit>")) return next;
            if (threadClass && name.equals("currentThread")) return next;
            if (rootClass && name.equals("<init>"))
                return new OneByteBodyCheck(access, name, descriptor, signature, exceptions, next, number);
        }
        return new TrackerCalls(next, this, classNumber, number, false);
    }

    /**
     * Holds a method back until its end, to see whether its code is a single
     * one-byte instruction; then hands it on, rewritten or as it was.
     */
    private final class OneByteBodyCheck extends MethodNode {
        private final MethodVisitor next;
        private final int number;

        OneByteBodyCheck(int access, String name, String descriptor, String signature, String[] exceptions,
                MethodVisitor next, int number) {
            super(Opcodes.ASM9, access, name, descriptor, signature, exceptions);
            this.next = next;
            this.number = number;
        }

        private boolean isOneByteBody() {
            int real = 0;
            boolean oneByte = false;
            for (AbstractInsnNode insn = instructions.getFirst(); insn != null; insn = insn.getNext()) {
                if (insn.getOpcode() < 0) continue;  // labels, line numbers, frames
                real++;
                oneByte = insn instanceof InsnNode;
            }
            return real == 1 && oneByte;
        }

        @Override
        public void visitEnd() {
            super.visitEnd();
            accept(isOneByteBody() ? next : new TrackerCalls(next, TrackerTransform.this, classNumber, number, false));
        }
    }
}
