package jvmtest;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;

/**
 * The tracker that instrumented test programs call. It counts calls and
 * returns per (class number, method number), and the arrays and the objects
 * created per class, and writes the counts at exit to the file named by the
 * system property "vellox.tracker.summary":
 *
 *   call CLASS METHOD COUNT
 *   return CLASS METHOD COUNT
 *   array TYPE COUNT       (TYPE as Class.getName, e.g. [I or [[Ljava.lang.String;)
 *   init TYPE COUNT
 *
 * When java/lang/Object itself is instrumented, objectInit runs for every
 * object of the virtual machine, from its first steps on, and this class is
 * loaded early into java.base. So everything it touches before it is armed,
 * and everything objectInit touches at any time, is made of arrays, which are
 * created without a constructor call, and of natives: counting an object
 * must not create one. Object counting starts with the first call tracker,
 * that is when the program's own code starts to run.
 */
public final class Tracker {
    private static final int[] LOCK = new int[0];

    // Open addressing tables; a key of -1 marks a free slot.
    private static long[] methodKeys = freeKeys(1024);
    private static long[] calls = new long[1024];
    private static long[] returns = new long[1024];
    private static int methodCount;

    private static Class<?>[] arrayTypes = new Class<?>[64];
    private static long[] arrayCounts = new long[64];
    private static int arrayTypeCount;

    private static Class<?>[] initTypes = new Class<?>[4096];
    private static long[] initCounts = new long[4096];
    private static int initTypeCount;

    private static volatile boolean armed;

    private Tracker() {}

    public static void call(int classNumber, int methodNumber) {
        if (!armed) arm();
        synchronized (LOCK) {
            calls[methodSlot(classNumber, methodNumber)]++;
        }
    }

    public static void ret(int classNumber, int methodNumber) {
        synchronized (LOCK) {
            returns[methodSlot(classNumber, methodNumber)]++;
        }
    }

    public static void newArray(Object array) {
        Class<?> type = array.getClass();
        synchronized (LOCK) {
            int slot = typeSlot(arrayTypes, type);
            if (slot < 0) {
                if (arrayTypeCount * 2 >= arrayTypes.length) {
                    growArrayTypes();
                    slot = typeSlot(arrayTypes, type);
                }
                slot = ~slot;
                arrayTypes[slot] = type;
                arrayTypeCount++;
            }
            arrayCounts[slot]++;
        }
    }

    public static void objectInit(Object object) {
        if (!armed) return;
        Class<?> type = object.getClass();
        synchronized (LOCK) {
            int slot = typeSlot(initTypes, type);
            if (slot < 0) {
                // A full table drops further types rather than allocate here.
                if (initTypeCount * 2 >= initTypes.length) return;
                slot = ~slot;
                initTypes[slot] = type;
                initTypeCount++;
            }
            initCounts[slot]++;
        }
    }

    // ---- tables ----

    private static long[] freeKeys(int size) {
        long[] keys = new long[size];
        for (int i = 0; i < size; i++) keys[i] = -1L;
        return keys;
    }

    private static int methodSlot(int classNumber, int methodNumber) {
        long key = ((long) classNumber << 32) | (methodNumber & 0xffffffffL);
        int slot = findMethod(methodKeys, key);
        if (methodKeys[slot] == key) return slot;
        if (methodCount * 2 >= methodKeys.length) {
            growMethods();
            slot = findMethod(methodKeys, key);
        }
        methodKeys[slot] = key;
        methodCount++;
        return slot;
    }

    private static int findMethod(long[] keys, long key) {
        int mask = keys.length - 1;
        int slot = (int) (key ^ (key >>> 29) ^ (key >>> 7)) * 0x9E3779B1 & mask;
        while (keys[slot] != -1L && keys[slot] != key) slot = (slot + 1) & mask;
        return slot;
    }

    private static void growMethods() {
        long[] oldKeys = methodKeys, oldCalls = calls, oldReturns = returns;
        methodKeys = freeKeys(oldKeys.length * 2);
        calls = new long[oldKeys.length * 2];
        returns = new long[oldKeys.length * 2];
        for (int i = 0; i < oldKeys.length; i++) {
            if (oldKeys[i] == -1L) continue;
            int slot = findMethod(methodKeys, oldKeys[i]);
            methodKeys[slot] = oldKeys[i];
            calls[slot] = oldCalls[i];
            returns[slot] = oldReturns[i];
        }
    }

    /** The slot of type, or ~(the free slot where it belongs). */
    private static int typeSlot(Class<?>[] types, Class<?> type) {
        int mask = types.length - 1;
        int slot = type.hashCode() * 0x9E3779B1 & mask;
        while (types[slot] != null) {
            if (types[slot] == type) return slot;
            slot = (slot + 1) & mask;
        }
        return ~slot;
    }

    private static void growArrayTypes() {
        Class<?>[] oldTypes = arrayTypes;
        long[] oldCounts = arrayCounts;
        arrayTypes = new Class<?>[oldTypes.length * 2];
        arrayCounts = new long[oldTypes.length * 2];
        for (int i = 0; i < oldTypes.length; i++) {
            if (oldTypes[i] == null) continue;
            int slot = ~typeSlot(arrayTypes, oldTypes[i]);
            arrayTypes[slot] = oldTypes[i];
            arrayCounts[slot] = oldCounts[i];
        }
    }

    // ---- the summary ----

    private static void arm() {
        synchronized (LOCK) {
            if (armed) return;
            armed = true;
        }
        Runtime.getRuntime().addShutdownHook(new Thread(Tracker::writeSummary, "tracker-summary"));
    }

    private static void writeSummary() {
        String path = System.getProperty("vellox.tracker.summary");
        if (path == null) return;
        StringBuilder text = new StringBuilder();
        synchronized (LOCK) {
            for (int i = 0; i < methodKeys.length; i++) {
                long key = methodKeys[i];
                if (key == -1L) continue;
                String numbers = (key >>> 32) + " " + (int) key;
                text.append("call ").append(numbers).append(' ').append(calls[i]).append('\n');
                text.append("return ").append(numbers).append(' ').append(returns[i]).append('\n');
            }
            for (int i = 0; i < arrayTypes.length; i++)
                if (arrayTypes[i] != null)
                    text.append("array ").append(arrayTypes[i].getName()).append(' ')
                        .append(arrayCounts[i]).append('\n');
            for (int i = 0; i < initTypes.length; i++)
                if (initTypes[i] != null)
                    text.append("init ").append(initTypes[i].getName()).append(' ')
                        .append(initCounts[i]).append('\n');
        }
        try (PrintStream out = new PrintStream(new FileOutputStream(path), true, "UTF-8")) {
            out.print(text);
        } catch (IOException e) {
            System.err.println("tracker: cannot write " + path + ": " + e);
        }
    }
}
