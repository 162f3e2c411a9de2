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

#include "class_registry.h"

namespace vellox_agent {

// The tracker class as the rewritten classes name it.
constexpr const char* tracker_class_name = "vellox/agent/Tracker";
constexpr const char* tracker_class_signature = "Lvellox/agent/Tracker;";

// The class whose atomic add the tracker counts with, which the agent must
// therefore never rewrite, and its package, which the agent exports to the
// tracker: JVMTI names a module by a package in internal form, but names
// the package to export as Java does.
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
// those the calls and returns counted by every other thread.
constexpr uint32_t slots_per_method = 4;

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

    // Takes the tracker's tables and makes an array in them for every
    // record that the registry holds (without an owner), which engages the
    // tracker: from then on its methods count. Returns false with a message
    // when the class lacks the expected fields or the VM has no memory.
    bool engage(JNIEnv* jni, jclass tracker, const ClassRegistry& registry, std::string* error);

    // Makes the counters of a class whose record was just published, from
    // the load hook, before the VM defines the class, with the loading
    // thread (or null) as their owner. Before engage() there is nothing to
    // do: engage() makes them. Returns false when the VM has no memory for
    // them; the class must then be loaded unchanged.
    bool add_class(JNIEnv* jni, const ClassRecord& record, jobject owner);

    // Whether engage() has succeeded: every count after the first makes
    // its counters in the same tables, under numbers of its own.
    bool engaged();

    // The object and array counts so far, which run on from one count to
    // the next (zero before engage()).
    CounterTotals totals(JNIEnv* jni);

    // Copies the Java counters of the registry's classes into its records,
    // and the object and array counts since the given ones into its totals.
    void read_back(JNIEnv* jni, ClassRegistry& registry, const CounterTotals& since);

  private:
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
};

}  // namespace vellox_agent

#endif
