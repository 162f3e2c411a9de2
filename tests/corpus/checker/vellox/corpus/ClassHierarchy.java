package vellox.corpus;

import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import org.objectweb.asm.ClassReader;
import org.objectweb.asm.Opcodes;

/**
 * Superclass and interface flag of every class of the corpus, read from the
 * class files themselves, so that type checks never load a class. Names that
 * the corpus does not hold (the tracker class, for one) count as plain
 * classes directly below java/lang/Object.
 */
final class ClassHierarchy {
    record Entry(String superName, boolean isInterface) {}

    private final Map<String, Entry> entries = new ConcurrentHashMap<>();

    void add(byte[] classFile) {
        ClassReader reader = new ClassReader(classFile);
        boolean isInterface = (reader.getAccess() & Opcodes.ACC_INTERFACE) != 0;
        entries.put(reader.getClassName(), new Entry(reader.getSuperName(), isInterface));
    }

    boolean isInterface(String internalName) {
        Entry entry = entries.get(internalName);
        return entry != null && entry.isInterface();
    }

    /** The superclass's internal name; null for java/lang/Object itself. */
    String superName(String internalName) {
        if (internalName.equals("java/lang/Object")) return null;
        Entry entry = entries.get(internalName);
        if (entry == null || entry.superName() == null) return "java/lang/Object";
        return entry.superName();
    }

    /** True when `sub` is `ancestor` or a class below it. */
    boolean isSubclass(String sub, String ancestor) {
        for (String name = sub; name != null; name = superName(name))
            if (name.equals(ancestor)) return true;
        return false;
    }

    int size() {
        return entries.size();
    }
}
