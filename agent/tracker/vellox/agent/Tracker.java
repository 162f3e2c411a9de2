package vellox.agent;

import jdk.internal.misc.Unsafe;
import jdk.internal.vm.annotation.Stable;

/**
 * The tracker class that the rewritten classes call, and the counters behind
 * it. The agent puts it on the boot class path, so that every class, boot
 * classes included, can reach it, and never rewrites it.
 *
 * <p>The counters are Java arrays. Every thread counts into memory that only
 * it writes, with plain adds: no atomic instruction, and no store to a cache
 * line that another thread writes. The agent sums them where they are read.
 *
 * <ul>
 *   <li>The class's own {@code long[]}, made by the agent through JNI while
 *       it registers the class in its load hook, so before any method of the
 *       class can run, and stored in {@link #COUNTERS} at the class's number,
 *       beside the thread that loaded the class in {@link #OWNERS}. Its first
 *       half is the loading thread's, which in most programs makes most of
 *       the class's calls: a comparison of the current thread and an
 *       increment. The agent alone writes its second half, where it folds
 *       the counts of the threads that have ended.
 *   <li>Every other thread counts in a block of its own, found in
 *       {@link #threads}, a table keyed by the thread (hashed by its id, read
 *       with Unsafe, which the agent never rewrites): the thread itself at
 *       index 0, then chunks of {@code long[]}s by class number, each made
 *       when the thread first calls a method of that class. A thread that
 *       finds no block, or no array for the class, asks the agent for it
 *       with {@link #threadCounters}, a native method: the agent makes them,
 *       under its own lock, and enters the block in the table. When the
 *       thread ends, the agent folds its block into the classes' arrays and
 *       drops it.
 *   <li>A virtual thread counts in the block of the platform thread that
 *       carries it, read from its {@code carrierThread} field: a virtual
 *       thread is not unmounted inside a tracker call, which blocks on no
 *       monitor (the native method pins it), so the carrier's block has one
 *       writer at a time, and there are never more blocks than platform
 *       threads.
 * </ul>
 *
 * <p>A tracker call runs inside every method of every class, in every thread,
 * also while other classes are being loaded and inside Object's constructor.
 * So it never loads a class and never runs rewritten code, which could come
 * back here: it reads fields of this class, indexes arrays, asks for the
 * current thread (a native method, which the compilers make a load), reads
 * fields of threads with Unsafe, adds to a counter, and, the first time a
 * thread meets a class, calls the agent's native method, which allocates
 * arrays (no class is loaded for them and no constructor runs). The agent
 * exports jdk.internal.misc to this class's module, and loads and
 * initializes this class, before its hook goes on, so before any rewritten
 * class can call here.
 *
 * <p>Both class tables are {@link Stable}: each slot is written once, by the
 * agent, before the class it belongs to is defined, and never again, so the
 * compiler that inlines a tracker call into a method of that class (loaded,
 * then, with its slots written) takes the class's array and owner as
 * constants, and what is left of the owner's call is a comparison of the
 * current thread and an increment. The VM honours the annotation in classes
 * of the boot loader, which this one is; elsewhere the slots are simply read.
 *
 * <p>Until the agent has made a class's counters, which it does for the
 * classes loaded before it engaged only when it engages, a call of that
 * class counts nothing. The object and array counts count from the start:
 * in the threads' blocks like the calls once the agent has made its table of
 * blocks, and before that, in the first moments of a count, with an atomic
 * add ({@link Unsafe#getAndAddLong}, an intrinsic of both compilers).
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
     * and its returns at 2m + 1, and those that the agent folded in from
     * the blocks of threads that ended at 2 * count + 2m and
     * 2 * count + 2m + 1, for a class of count methods.
     * The agent makes a chunk when the first class of its numbers comes.
     *
     * <p>The arrays are held as Objects: Stable reaches as deep as the
     * field's type has dimensions, and the counts themselves must not be
     * taken as constants.
     */
    @Stable private static final Object[][] COUNTERS = new Object[CHUNKS][];

    /**
     * By class number as above, the thread that loaded the class, which
     * counts in the first half of the class's array. A class that the agent
     * rewrote by retransformation has none at first: the first platform
     * thread that calls it becomes its owner, through the agent.
     */
    @Stable private static final Thread[][] OWNERS = new Thread[CHUNKS][];

    /**
     * Objects seen by the object-init tracker, at index 0, while the tracker
     * has no table of threads' blocks yet (as the arrays below); every
     * thread counts them in its block after that.
     */
    private static final long[] objectCount = new long[1];

    /** Arrays seen by the newarray tracker, at index 0. */
    private static final long[] arrayCount = new long[1];

    /**
     * A thread's block: index 0 holds the thread, index 1 a long[] of the
     * objects (at 0) and arrays (at 1) that the thread created, index 2 + k
     * the chunk of class numbers k * BLOCK_CHUNK_SIZE and up, each an
     * Object[] of long[]s (null where the thread has not called the class),
     * each of those holding the thread's calls of method m at 2m and returns
     * at 2m + 1. The agent makes blocks and chunks as they are needed, and a
     * longer block in place of a shorter one, sharing its chunks.
     */
    private static final int BLOCK_CHUNK_BITS = 8;
    private static final int BLOCK_CHUNK_SIZE = 1 << BLOCK_CHUNK_BITS;
    private static final int BLOCK_TOTALS = 1;
    private static final int BLOCK_HEADER = 2;
    private static final int OBJECTS = 0;
    private static final int ARRAYS = 1;

    /**
     * The blocks of the running threads, by thread id in open addressing
     * (the id's low bits, then the next slots), with an empty slot behind
     * every run. Only the agent writes it, under its lock: a thread's block
     * goes in when the thread first needs it, and out, replaced by a block
     * of no thread, when the thread ends; the agent replaces the whole table
     * by a larger or cleaner one now and then. A thread that reads an older
     * table still finds its own block there.
     */
    private static Object[][] threads;

    /** Thread.tid, the thread's id, which is never reused in a VM. */
    private static final long THREAD_ID = UNSAFE.objectFieldOffset(Thread.class, "tid");

    /** java.lang.VirtualThread and its carrierThread field, or null and -1 before JDK 21. */
    private static final Class<?> VIRTUAL_THREAD = virtualThreadClass();
    private static final long CARRIER_THREAD =
            VIRTUAL_THREAD != null ? UNSAFE.objectFieldOffset(VIRTUAL_THREAD, "carrierThread") : -1;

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

    /** The class of virtual threads where the JDK has them, loaded without being initialized. */
    private static Class<?> virtualThreadClass() {
        try {
            return Class.forName("java.lang.VirtualThread", false, null);
        } catch (ClassNotFoundException e) {
            return null;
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
        long[] totals = threadTotals(Thread.currentThread());
        if (totals != null) {
            totals[OBJECTS]++;
        } else {
            add(objectCount, 0);
        }
    }

    /** Called with every array right after the instruction that created it. */
    public static void newArray(Object array) {
        long[] totals = threadTotals(Thread.currentThread());
        if (totals != null) {
            totals[ARRAYS]++;
        } else {
            add(arrayCount, 0);
        }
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
        Thread current = Thread.currentThread();
        if (ownerChunk[place] == current) {
            counters[slot]++;
        } else {
            countInThread(current, classNumber, slot);
        }
    }

    /**
     * Counts in the block of the current thread, or of its carrier for a
     * virtual thread; the agent makes what is missing. slot is within the
     * class's counts.
     */
    private static void countInThread(Thread current, int classNumber, int slot) {
        Thread thread = carrierOf(current);
        long[] counters = null;
        Object[] block = blockOf(thread);
        int chunk = BLOCK_HEADER + (classNumber >>> BLOCK_CHUNK_BITS);
        if (block != null && chunk < block.length) {
            Object[] classes = (Object[]) block[chunk];
            if (classes != null) counters = (long[]) classes[classNumber & (BLOCK_CHUNK_SIZE - 1)];
        }
        if (counters == null) counters = threadCounters(thread, classNumber, thread == current);
        if (counters != null && slot < counters.length) counters[slot]++;
    }

    /**
     * The object and array counts of the current thread's block (or its
     * carrier's), made by the agent if need be, or null before the agent
     * has made the table of blocks (or without memory for the block).
     */
    private static long[] threadTotals(Thread current) {
        if (threads == null) return null;
        Thread thread = carrierOf(current);
        Object[] block = blockOf(thread);
        return block != null ? (long[]) block[BLOCK_TOTALS] : threadCounters(thread, 0, false);
    }

    /** The platform thread that carries a virtual thread, or the thread itself. */
    private static Thread carrierOf(Thread current) {
        if (VIRTUAL_THREAD != null && current.getClass() == VIRTUAL_THREAD) {
            Thread carrier = (Thread) UNSAFE.getReference(current, CARRIER_THREAD);
            if (carrier != null) return carrier;
        }
        return current;
    }

    /** The thread's block in the table, or null. */
    private static Object[] blockOf(Thread thread) {
        Object[][] table = threads;
        if (table == null) return null;
        int mask = table.length - 1;
        int index = (int) UNSAFE.getLong(thread, THREAD_ID) & mask;
        Object[] block;
        while ((block = table[index]) != null && block[0] != thread) index = (index + 1) & mask;
        return block;
    }

    /**
     * The thread's counters of a class, made by the agent with whatever the
     * thread's block lacks for them (for class number 0, the block's object
     * and array counts), or null when the VM has no memory left (the call is
     * not counted). A platform thread (mayOwn) that meets a class without an
     * owner, one the agent rewrote by retransformation, becomes its owner,
     * and gets the class's own array to count in. Registered by the agent
     * when it engages the tracker; no call comes here before, since no class
     * has counters then.
     */
    private static native long[] threadCounters(Thread thread, int classNumber, boolean mayOwn);

    /** Adds one to counters[slot], atomically; slot is within the array. */
    private static void add(long[] counters, int slot) {
        UNSAFE.getAndAddLong(counters, LONG_BASE + slot * LONG_SCALE, 1L);
    }
}
