package vellox.corpus;

import java.util.List;
import org.objectweb.asm.Opcodes;
import org.objectweb.asm.Type;
import org.objectweb.asm.tree.analysis.BasicValue;
import org.objectweb.asm.tree.analysis.SimpleVerifier;

/**
 * ASM's SimpleVerifier with the subtype questions answered from the corpus's
 * own class files instead of loaded classes. As in the virtual machine's
 * verifier, any reference may stand where an interface is expected.
 */
final class HierarchyVerifier extends SimpleVerifier {
    private static final Type OBJECT = Type.getObjectType("java/lang/Object");
    private static final Type NULL = Type.getObjectType("null");

    private final ClassHierarchy hierarchy;

    HierarchyVerifier(ClassHierarchy hierarchy, Type currentClass, Type currentSuper,
                      List<Type> interfaces, boolean isInterface) {
        super(Opcodes.ASM9, currentClass, currentSuper, interfaces, isInterface);
        this.hierarchy = hierarchy;
    }

    @Override
    protected boolean isInterface(Type type) {
        return type.getSort() == Type.OBJECT && hierarchy.isInterface(type.getInternalName());
    }

    @Override
    protected Type getSuperClass(Type type) {
        if (type.getSort() == Type.ARRAY) return OBJECT;
        String superName = hierarchy.superName(type.getInternalName());
        return superName == null ? null : Type.getObjectType(superName);
    }

    /** True when a value of type `from` may be stored where `to` is expected. */
    @Override
    protected boolean isAssignableFrom(Type to, Type from) {
        if (to.equals(from) || to.equals(OBJECT) || from.equals(NULL)) return true;
        if (to.getSort() == Type.ARRAY) {
            if (from.getSort() != Type.ARRAY) return false;
            Type toElement = Type.getType(to.getDescriptor().substring(1));
            Type fromElement = Type.getType(from.getDescriptor().substring(1));
            if (isReference(toElement) && isReference(fromElement))
                return isAssignableFrom(toElement, fromElement);
            return toElement.equals(fromElement);
        }
        if (isInterface(to)) return true;
        if (from.getSort() == Type.ARRAY) return false;  // arrays are below Object only
        return hierarchy.isSubclass(from.getInternalName(), to.getInternalName());
    }

    @Override
    protected boolean isSubTypeOf(BasicValue value, BasicValue expected) {
        Type expectedType = expected.getType();
        Type type = value.getType();
        switch (expectedType.getSort()) {
            case Type.INT:
            case Type.FLOAT:
            case Type.LONG:
            case Type.DOUBLE:
                return type != null && type.equals(expectedType);
            case Type.ARRAY:
            case Type.OBJECT:
                if (type == null) return false;
                if (type.equals(NULL)) return true;
                return isReference(type) && isAssignableFrom(expectedType, type);
            default:
                throw new AssertionError("unexpected type " + expectedType);
        }
    }

    static boolean isReference(Type type) {
        return type.getSort() == Type.OBJECT || type.getSort() == Type.ARRAY;
    }
}
