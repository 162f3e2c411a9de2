// The counters of the tracker class, seen from the agent: the Java arrays
// that the tracker methods count in, made, grown and read back through JNI.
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

class TrackerCounters {
  public:
    TrackerCounters() = default;
    TrackerCounters(const TrackerCounters&) = delete;
    TrackerCounters& operator=(const TrackerCounters&) = delete;

    // Makes the tables of class counters and owners, with an array already
    // in the first for every record that the registry holds (without an
    // owner), and stores them in the tracker class, which engages it: from
    // then on its methods count. Returns false with a message when the class
    // lacks the expected fields or the VM has no memory for them.
    bool engage(JNIEnv* jni, jclass tracker, const ClassRegistry& registry, std::string* error);

    // Makes the counters of a class whose record was just published, from
    // the load hook, before the VM defines the class, with the loading
    // thread (or null) as their owner. Before engage() there is nothing to
    // do: engage() makes them. Returns false when the VM has no memory for
    // them; the class must then be loaded unchanged.
    bool add_class(JNIEnv* jni, const ClassRecord& record, jobject owner);

    // Copies every Java counter into the registry's records and totals.
    void read_back(JNIEnv* jni, ClassRegistry& registry);

  private:
    bool store_class_counters(JNIEnv* jni, const ClassRecord& record, jobject owner);
    bool make_tables(JNIEnv* jni, jint capacity);
    bool make_room(JNIEnv* jni, uint32_t class_number);
    uint64_t read_single(JNIEnv* jni, jlongArray counter);

    // Held by every thread that makes counters or reads them: the table is
    // only ever replaced under it.
    std::mutex lock_;
    bool engaged_ = false;
    // Global references, kept until the process ends.
    jclass tracker_ = nullptr;
    jclass counter_array_class_ = nullptr;  // long[]
    jclass thread_class_ = nullptr;
    jfieldID table_field_ = nullptr;
    jfieldID owners_field_ = nullptr;
    // Both of the capacity's length. The owners keep their threads alive,
    // which costs one Thread object for each thread that ever loaded a class.
    jobjectArray table_ = nullptr;
    jobjectArray owners_ = nullptr;
    jint capacity_ = 0;
    jlongArray objects_ = nullptr;
    jlongArray arrays_ = nullptr;
};

}  // namespace vellox_agent

#endif
