package probe;

import java.lang.reflect.Array;

// The tracker class of the package test: logs every call it receives on
// standard output, in between the program's own lines.
public final class Tracker {
    private Tracker() {}

    public static void enter(int classNumber, int methodNumber) {
        System.out.println("enter " + classNumber + " " + methodNumber);
    }

    public static void leave(int classNumber, int methodNumber) {
        System.out.println("leave " + classNumber + " " + methodNumber);
    }

    public static void array(Object array) {
        System.out.println("array " + array.getClass().getComponentType().getName()
                + "[" + Array.getLength(array) + "]");
    }
}
