package vellox.bench;

import org.objectweb.asm.MethodVisitor;
import org.objectweb.asm.Opcodes;

/** The tracker calls inserted into one method's code. */
final class TrackerCalls extends MethodVisitor {
    private static final String POSITION = "(II)V";
    private static final String OBJECT = "(Ljava/lang/Object;)V";

    private final TrackerTransform owner;
    private final int classNumber;
    private final int methodNumber;
    private final boolean objectInit;

    TrackerCalls(MethodVisitor next, TrackerTransform owner, int classNumber, int methodNumber, boolean objectInit) {
        super(Opcodes.ASM9, next);
        this.owner = owner;
        this.classNumber = classNumber;
        this.methodNumber = methodNumber;
        this.objectInit = objectInit;
    }

    private void call(String name, String descriptor) {
        super.visitMethodInsn(Opcodes.INVOKESTATIC, TrackerTransform.TRACKER, name, descriptor, false);
        owner.noteInserted();
    }

    private void push(int value) {
        if (value <= 5) super.visitInsn(Opcodes.ICONST_0 + value);
        else if (value <= 127) super.visitIntInsn(Opcodes.BIPUSH, value);
        else if (value <= 32767) super.visitIntInsn(Opcodes.SIPUSH, value);
        else super.visitLdcInsn(value);
    }

    private void position(String tracker) {
        push(classNumber);
        push(methodNumber);
        call(tracker, POSITION);
    }

    private void arrayTracker() {
        super.visitInsn(Opcodes.DUP);
        call("newArray", OBJECT);
    }

    @Override
    public void visitCode() {
        super.visitCode();
        if (objectInit) {
            super.visitVarInsn(Opcodes.ALOAD, 0);
            call("objectInit", OBJECT);
        } else {
            position("enter");
        }
    }

    @Override
    public void visitInsn(int opcode) {
        if (!objectInit && opcode >= Opcodes.IRETURN && opcode <= Opcodes.RETURN) position("leave");
        super.visitInsn(opcode);
    }

    @Override
    public void visitIntInsn(int opcode, int operand) {
        super.visitIntInsn(opcode, operand);
        if (opcode == Opcodes.NEWARRAY) arrayTracker();
    }

    @Override
    public void visitTypeInsn(int opcode, String type) {
        super.visitTypeInsn(opcode, type);
        if (opcode == Opcodes.ANEWARRAY) arrayTracker();
    }

    @Override
    public void visitMultiANewArrayInsn(String descriptor, int dimensions) {
        super.visitMultiANewArrayInsn(descriptor, dimensions);
        arrayTracker();
    }

    /** The stack grows by the tracker's arguments: two numbers, or one reference. */
    @Override
    public void visitMaxs(int maxStack, int maxLocals) {
        super.visitMaxs(maxStack + (objectInit ? 1 : 2), maxLocals);
    }
}
