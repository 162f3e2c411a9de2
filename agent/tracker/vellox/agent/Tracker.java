package vellox.agent;

/**
 * The tracker class that the rewritten classes call. The agent puts it on the
 * boot class path, so that every class, boot classes included, can reach it,
 * and never rewrites it.
 *
 * <p>Every method does nothing until the agent has registered the native
 * counters and set {@code engaged} at VM start: a class rewritten in the short
 * window before that must not reach a native method that is not bound yet.
 * The natives only count, so a tracker call never loads a class, never
 * allocates a Java object and never calls back into Java.
 */
public final class Tracker {
    /** Set once by the agent (through JNI) after the natives are registered. */
    private static boolean engaged;

    private Tracker() {}

    /** Called at the entry of every tracked method. */
    public static void methodEntry(int classNumber, int methodNumber) {
        if (engaged) countEntry(classNumber, methodNumber);
    }

    /** Called in front of every return instruction of a tracked method. */
    public static void methodReturn(int classNumber, int methodNumber) {
        if (engaged) countReturn(classNumber, methodNumber);
    }

    /** Called with every new object at the start of Object's constructor. */
    public static void objectInit(Object object) {
        if (engaged) countObject();
    }

    /** Called with every array right after the instruction that created it. */
    public static void newArray(Object array) {
        if (engaged) countArray();
    }

    private static native void countEntry(int classNumber, int methodNumber);

    private static native void countReturn(int classNumber, int methodNumber);

    private static native void countObject();

    private static native void countArray();
}
