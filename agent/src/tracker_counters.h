// The counters of the tracker class, seen from the agent: the Java arrays
// that the tracker methods count in, made and read back through JNI.
// The tracker methods themselves run no native code.
#ifndef VELLOX_AGENT_TRACKER_COUNTERS_H
#define VELLOX_AGENT_TRACKER_COUNTERS_H

#include <jni.h>
#include <jvmti.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "class_registry.h"

namespace vellox_agent {

// The tracker class as the rewritten classes name it.
constexpr const char* tracker_class_name = "vellox/agent/Tracker";
constexpr const char* tracker_class_signature = "Lvellox/agent/Tracker;";

// The class the tracker reads threads' fields with and counts objects and
// arrays with (an atomic add), which the agent must therefore never
// rewrite, and its package, which the agent exports to the tracker: JVMTI
// names a module by a package in internal form, but names the package to
// export as Java does.
constexpr const char* counting_class_name = "jdk/internal/misc/Unsafe";
constexpr const char* counting_package_name = "jdk/internal/misc";
constexpr const char* counting_package_java_name = "jdk.internal.misc";

// Exports the counting class's package to the module of the tracker class,
// the boot loader's unnamed module, so that the tracker can take the Unsafe
// instance when it is engaged. Returns false with a message when the VM
// refuses.
bool export_counting_package(jvmtiEnv* jvmti, JNIEnv* jni, std::string* error);

// A class's long[] holds, for each of its methods, the calls and the
// returns counted by the thread that loaded the class, and behind all of
// those the calls and returns of the threads that counted in blocks of
// their own and have ended, which the agent folds in.
constexpr uint32_t slots_per_method = 4;

// A thread's block, as the tracker lays it out: the thread at index 0, its
// object and array counts (a long[] of two) at index 1, then one chunk of
// per-class arrays (each holding the thread's calls and returns of every
// method) for each block_chunk_size class numbers.
constexpr uint32_t block_chunk_bits = 8;
constexpr uint32_t block_chunk_size = 1u << block_chunk_bits;
constexpr uint32_t block_totals_index = 1;
constexpr uint32_t block_totals_length = 2;
constexpr uint32_t block_objects_index = 0;  // within the totals
constexpr uint32_t block_arrays_index = 1;
constexpr uint32_t block_header = 2;
// The table of blocks starts at this many slots (a power of two), and
// grows to keep at least half of its slots empty.
constexpr uint32_t first_thread_table_size = 64;

// The tracker's tables are two levels deep, as the registry's: a fixed
// directory of chunks, each made by the agent on first use.
constexpr uint32_t tracker_chunk_bits = 12;
constexpr uint32_t tracker_chunk_size = 1u << tracker_chunk_bits;
constexpr uint32_t tracker_chunk_count = 1024;
static_assert(tracker_chunk_size * tracker_chunk_count == ClassRegistry::capacity + 1,
              "every class number has a place in the tracker's tables");

class TrackerCounters {
  public:
    TrackerCounters() = default;
    TrackerCounters(const TrackerCounters&) = delete;
    TrackerCounters& operator=(const TrackerCounters&) = delete;

    // Takes the tracker's tables, registers its native method, and makes an
    // array in them for every record that the registry holds (without an
    // owner), which engages the tracker: from then on its methods count.
    // Returns false with a message when the class lacks the expected fields
    // or the VM has no memory.
    bool engage(JNIEnv* jni, jclass tracker, const ClassRegistry& registry, std::string* error);

    // Makes the counters of a class whose record was just published, from
    // the load hook, before the VM defines the class, with the loading
    // thread as their owner, or none (the first platform thread that calls
    // the class then becomes it). Before engage() there is nothing to
    // do: engage() makes them. Returns false when the VM has no memory for
    // them; the class must then be loaded unchanged.
    bool add_class(JNIEnv* jni, const ClassRecord& record, jobject owner);

    // Whether engage() has succeeded: every count after the first makes
    // its counters in the same tables, under numbers of its own.
    bool engaged();

    // The object and array counts so far, over every thread, which run on
    // from one count to the next (zero before engage()).
    CounterTotals totals(JNIEnv* jni);

    // Copies the current sums of the Java counters of the registry's
    // classes (over every thread, running or ended) into its records, the
    // object and array counts since the given ones into its totals, and
    // what the counters take into its counter memory.
    void read_back(JNIEnv* jni, ClassRegistry& registry, const CounterTotals& since);

    // The tracker's native method: the array in which a thread counts the
    // calls of a class, made with whatever the thread's block lacks for it
    // (a local reference), or null when the class has no counters or the VM
    // no memory.
    // A platform thread that may own the class, when it has no owner yet,
    // becomes its owner and gets the class's own array.
    jlongArray thread_counters(JNIEnv* jni, jobject thread, jint class_number, bool may_own);

    // On the ending thread (JVMTI's ThreadEnd): its block, if it has one, is
    // added into the classes' arrays and dropped, in one step under the
    // lock, so that no read sees its counts twice or not at all.
    void thread_ended(JNIEnv* jni, jthread thread);

  private:
    // A thread's block (a global reference) and the bytes it takes.
    struct ThreadBlock {
        jobjectArray block = nullptr;
        uint64_t bytes = 0;
    };
    // The C++ side of the tracker's table of blocks: which thread id each
    // slot holds, or that it is empty, or that the thread has ended (a
    // block of no thread stands there, which lookups pass over).
    struct TableSlot {
        enum class State : uint8_t { empty, live, ended };
        State state = State::empty;
        jlong thread_id = 0;
    };
    // Sums of the calls (or returns) of every method of the registry's
    // classes, by the records' order.
    using MethodSums = std::vector<std::vector<uint64_t>>;

    bool take_thread_table(JNIEnv* jni, jclass tracker, std::string* error);
    bool claim_owner(JNIEnv* jni, uint32_t class_number, jobject thread);
    jobject element_or_made(JNIEnv* jni, ThreadBlock& entry, jobjectArray holder, jint index, uint32_t length,
                            bool counts);
    ThreadBlock* block_of(JNIEnv* jni, jobject thread, jlong thread_id, uint32_t chunks);
    bool lengthen_block(JNIEnv* jni, jlong thread_id, ThreadBlock& entry, uint32_t chunks);
    bool enter_in_table(JNIEnv* jni, jlong thread_id, jobjectArray block);
    bool rebuild_table(JNIEnv* jni, size_t live);
    size_t table_slot_of(jlong thread_id) const;
    void set_table_slot(JNIEnv* jni, size_t slot, jobject value);
    void add_thread_bytes(uint64_t bytes);
    void fold_class(JNIEnv* jni, uint32_t class_number, jlongArray thread_counts);
    CounterTotals sum_totals(JNIEnv* jni);
    CounterTotals block_totals(JNIEnv* jni, jobjectArray block);
    MethodSums sum_counts(JNIEnv* jni, const std::vector<const ClassRecord*>& records, uint32_t parity);
    template <typename Visit>
    void each_thread_array(JNIEnv* jni, jobjectArray block, Visit visit);
    bool tables_unused(JNIEnv* jni);
    bool store_class_counters(JNIEnv* jni, const ClassRecord& record, jobject owner);
    bool make_chunk(JNIEnv* jni, uint32_t chunk);
    jlongArray counters_of(JNIEnv* jni, uint32_t class_number);
    uint64_t read_single(JNIEnv* jni, jlongArray counter);

    // Held by every thread that makes counters or reads them.
    std::mutex lock_;
    bool engaged_ = false;
    // Global references, kept until the process ends. A slot of the
    // tracker's tables is written once, and never again: the tracker's
    // compiled code may have taken it as a constant.
    jclass counter_array_class_ = nullptr;  // Object, the element type of a counter chunk
    jclass thread_class_ = nullptr;
    jobjectArray counter_directory_ = nullptr;  // Object[][]
    jobjectArray owner_directory_ = nullptr;    // Thread[][]
    // The chunks made so far. The owners keep their threads alive, which
    // costs one Thread object for each thread that ever loaded a class.
    jobjectArray counter_chunks_[tracker_chunk_count] = {};
    jobjectArray owner_chunks_[tracker_chunk_count] = {};
    jlongArray objects_ = nullptr;
    jlongArray arrays_ = nullptr;
    // The blocks of the threads that count outside their loaded classes,
    // by thread id, the tracker's table of them and its C++ side, and the
    // static field it is published in.
    jclass tracker_ = nullptr;
    jclass object_array_class_ = nullptr;  // Object[], the element type of the table
    jfieldID thread_table_field_ = nullptr;
    jfieldID thread_id_field_ = nullptr;
    jobjectArray thread_table_ = nullptr;
    jobjectArray ended_block_ = nullptr;  // the block of no thread
    std::vector<TableSlot> table_slots_;
    size_t table_taken_ = 0;  // slots live or ended
    std::unordered_map<jlong, ThreadBlock> blocks_;
    CounterTotals folded_totals_;  // the object and array counts of ended threads
    CounterMemory memory_;
};

}  // namespace vellox_agent

#endif
