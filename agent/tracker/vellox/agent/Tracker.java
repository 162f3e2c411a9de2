package vellox.agent;

import jdk.internal.misc.Unsafe;
import jdk.internal.vm.annotation.Stable;

/**
 * The tracker class that the rewritten classes call, and the counters behind
 * it. The agent puts it on the boot class path, so that every class, boot
 * classes included, can reach it, and never rewrites it.
 *
 * <p>The counters are Java arrays that the agent makes through JNI: one
 * {@code long[]} per rewritten class, made while the agent registers the
 * class in its load hook, so before any method of the class can run, and
 * stored in {@link #COUNTERS} at the class's number, beside the thread that
 * loaded the class in {@link #OWNERS}. The agent reads them back at VM death
 * for its report.
 *
 * <p>A tracker call runs inside every method of every class, in every thread,
 * also while other classes are being loaded and inside Object's constructor.
 * So it never loads a class, never allocates and never runs rewritten code,
 * which could come back here: it reads fields of this class, indexes arrays,
 * asks for the current thread (a native method, which the compilers make a
 * load) and adds to a counter.
 *
 * <p>Counts stay exact in every thread at the price of one atomic add only
 * where they must. The thread that loaded a class, which in most programs
 * makes most of its calls, counts in the first half of the class's array
 * with a plain increment: no other thread writes there. Every other thread
 * counts in the second half with {@link Unsafe#getAndAddLong}, one atomic
 * add. Compiled code does that add in place (the method is an intrinsic of
 * both compilers); the interpreter runs its Java loop and the natives it
 * calls, all in Unsafe, which the VM loads long before the agent's hook goes
 * on and which the agent never rewrites, not even when it rewrites the early
 * classes. A monitor on the array would do the same without Unsafe, but at
 * two atomic operations a call, and threads that contend for it would block.
 * The agent exports jdk.internal.misc to this class's module, and loads and
 * initializes this class, before its hook goes on, so before any rewritten
 * class can call here.
 *
 * <p>Both tables are {@link Stable}: each slot is written once, by the agent,
 * before the class it belongs to is defined, and never again, so the
 * compiler that inlines a tracker call into a method of that class (loaded,
 * then, with its slots written) takes the class's array and owner as
 * constants, and what is left of the call is a comparison of the current
 * thread and an increment. The VM honours the annotation in classes of the
 * boot loader, which this one is; elsewhere the slots are simply read.
 *
 * <p>Until the agent has made a class's counters, which it does for the
 * classes loaded before it engaged only when it engages, a call of that
 * class counts nothing; the object and array counts count from the start.
 */
public final class Tracker {
    private static final Unsafe UNSAFE = Unsafe.getUnsafe();
    private static final long LONG_BASE = longBaseOffset();
    private static final long LONG_SCALE = Unsafe.ARRAY_LONG_INDEX_SCALE;

    /** Class numbers go up to CHUNKS * CHUNK_SIZE - 1, as the agent hands them out. */
    private static final int CHUNK_BITS = 12;
    private static final int CHUNK_SIZE = 1 << CHUNK_BITS;
    private static final int CHUNKS = 1024;

    /**
     * By class number (chunk, then place in the chunk), the counters of that
     * class: for method m the calls made by the owning thread at index 2m
     * and its returns at 2m + 1, and those of every other thread at
     * 2 * count + 2m and 2 * count + 2m + 1, for a class of count methods.
     * The agent makes a chunk when the first class of its numbers comes.
     *
     * <p>The arrays are held as Objects: Stable reaches as deep as the
     * field's type has dimensions, and the counts themselves must not be
     * taken as constants.
     */
    @Stable private static final Object[][] COUNTERS = new Object[CHUNKS][];

    /**
     * By class number as above, the thread that loaded the class, which
     * counts without an atomic add. A class without an owner is counted by
     * every thread with the atomic add.
     */
    @Stable private static final Thread[][] OWNERS = new Thread[CHUNKS][];

    /** Objects seen by the object-init tracker, at index 0. */
    private static final long[] objectCount = new long[1];

    /** Arrays seen by the newarray tracker, at index 0. */
    private static final long[] arrayCount = new long[1];

    private Tracker() {}

    /**
     * Unsafe.ARRAY_LONG_BASE_OFFSET, an int in some JDKs and a long in
     * others, read by reflection, which works with both. This runs while the
     * agent initializes the class, before its hook goes on.
     */
    private static long longBaseOffset() {
        try {
            return ((Number) Unsafe.class.getField("ARRAY_LONG_BASE_OFFSET").get(null)).longValue();
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException("no long[] base offset in Unsafe", e);
        }
    }

    /** Called at the entry of every tracked method. */
    public static void methodEntry(int classNumber, int methodNumber) {
        count(classNumber, 2 * methodNumber);
    }

    /** Called in front of every return instruction of a tracked method. */
    public static void methodReturn(int classNumber, int methodNumber) {
        count(classNumber, 2 * methodNumber + 1);
    }

    /** Called with every new object at the start of Object's constructor. */
    public static void objectInit(Object object) {
        add(objectCount, 0);
    }

    /** Called with every array right after the instruction that created it. */
    public static void newArray(Object array) {
        add(arrayCount, 0);
    }

    // One method, not a chain of small ones: the compilers inline it whole
    // into every rewritten method, and a deeper chain costs them more.
    private static void count(int classNumber, int slot) {
        int chunk = classNumber >>> CHUNK_BITS;
        if (chunk >= CHUNKS) return;
        Object[] counterChunk = COUNTERS[chunk];
        Thread[] ownerChunk = OWNERS[chunk];
        if (counterChunk == null || ownerChunk == null) return;
        int place = classNumber & (CHUNK_SIZE - 1);
        long[] counters = (long[]) counterChunk[place];
        int half = counters != null ? counters.length >>> 1 : 0;
        if (slot < 0 || slot >= half) return;
        if (ownerChunk[place] == Thread.currentThread()) {
            counters[slot]++;
        } else {
            add(counters, half + slot);
        }
    }

    /** Adds one to counters[slot], atomically; slot is within the array. */
    private static void add(long[] counters, int slot) {
        UNSAFE.getAndAddLong(counters, LONG_BASE + slot * LONG_SCALE, 1L);
    }
}
