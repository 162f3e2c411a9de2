// The tracker's Java counters, made and read back through JNI.
//
// Publication: a class's long[] and its owner are stored in the tracker's
// tables from the load hook, before the VM defines the class. A thread can
// call a method of the class only after it has found the class defined, and
// the VM publishes a defined class under its own locks, so that thread sees
// both; so does the compiler that inlines the class's methods, which may
// take them as constants from then on.
#include "tracker_counters.h"

#include <vector>

namespace vellox_agent {

namespace {

struct FieldSpec {
    const char* name;
    const char* signature;
};
constexpr FieldSpec counters_spec{"COUNTERS", "[[Ljava/lang/Object;"};
constexpr FieldSpec owners_spec{"OWNERS", "[[Ljava/lang/Thread;"};
constexpr FieldSpec object_spec{"objectCount", "[J"};
constexpr FieldSpec array_spec{"arrayCount", "[J"};

bool fail(JNIEnv* jni, std::string* error, const std::string& what) {
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    *error = what;
    return false;
}

// A pending exception here can only be the OutOfMemoryError of the
// allocation just made: none is pending when the counters are made.
bool allocation_failed(JNIEnv* jni, jobject made) {
    if (made && !jni->ExceptionCheck()) return false;
    if (jni->ExceptionCheck()) jni->ExceptionClear();
    return true;
}

// A static field of the tracker class, as a global reference, or null.
jobject static_global(JNIEnv* jni, jclass tracker, const FieldSpec& spec) {
    jfieldID field = jni->GetStaticFieldID(tracker, spec.name, spec.signature);
    jobject local = field ? jni->GetStaticObjectField(tracker, field) : nullptr;
    if (!local) return nullptr;
    jobject global = jni->NewGlobalRef(local);
    jni->DeleteLocalRef(local);
    return global;
}

// The boot loader's unnamed module, the module of every class that the
// agent's jar puts on the boot class path, found among all modules (a local
// reference), or null. Module was loaded long before the hook went on, so
// its methods are not rewritten.
jobject boot_unnamed_module(jvmtiEnv* jvmti, JNIEnv* jni) {
    jclass module_class = jni->FindClass("java/lang/Module");
    if (!module_class) return nullptr;
    jmethodID is_named = jni->GetMethodID(module_class, "isNamed", "()Z");
    jmethodID get_loader = jni->GetMethodID(module_class, "getClassLoader", "()Ljava/lang/ClassLoader;");
    jint count = 0;
    jobject* modules = nullptr;
    if (!is_named || !get_loader || jvmti->GetAllModules(&count, &modules) != JVMTI_ERROR_NONE)
        return nullptr;
    jobject found = nullptr;
    for (jint i = 0; i < count; ++i) {
        if (!found && !jni->CallBooleanMethod(modules[i], is_named)) {
            jobject loader = jni->CallObjectMethod(modules[i], get_loader);
            if (!loader && !jni->ExceptionCheck()) {
                found = modules[i];
                continue;
            }
            jni->DeleteLocalRef(loader);
        }
        jni->DeleteLocalRef(modules[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(modules));
    jni->DeleteLocalRef(module_class);
    return found;
}

}  // namespace

bool export_counting_package(jvmtiEnv* jvmti, JNIEnv* jni, std::string* error) {
    jobject owner = nullptr;
    if (jvmti->GetNamedModule(nullptr, counting_package_name, &owner) != JVMTI_ERROR_NONE || !owner)
        return fail(jni, error, std::string("no module of the boot loader holds ") + counting_package_name);
    jobject tracker_module = boot_unnamed_module(jvmti, jni);
    if (!tracker_module) return fail(jni, error, "the boot loader's unnamed module is not found");
    jvmtiError status = jvmti->AddModuleExports(owner, counting_package_java_name, tracker_module);
    jni->DeleteLocalRef(tracker_module);
    jni->DeleteLocalRef(owner);
    if (status != JVMTI_ERROR_NONE)
        return fail(jni, error, std::string("cannot export ") + counting_package_java_name +
                                    " to the tracker class (JVMTI error " + std::to_string(int(status)) + ")");
    return true;
}

bool TrackerCounters::engage(JNIEnv* jni, jclass tracker, const ClassRegistry& registry,
                             std::string* error) {
    std::lock_guard<std::mutex> hold(lock_);
    // The tracker class initialized as JNI found it, before the hook went
    // on, and made its directories and its object and array counts.
    counter_directory_ = static_cast<jobjectArray>(static_global(jni, tracker, counters_spec));
    owner_directory_ = static_cast<jobjectArray>(static_global(jni, tracker, owners_spec));
    objects_ = static_cast<jlongArray>(static_global(jni, tracker, object_spec));
    arrays_ = static_cast<jlongArray>(static_global(jni, tracker, array_spec));
    if (!counter_directory_ || !owner_directory_ || !objects_ || !arrays_)
        return fail(jni, error, "the tracker class lacks its counter tables");
    if (jni->GetArrayLength(counter_directory_) != jint(tracker_chunk_count) ||
        jni->GetArrayLength(owner_directory_) != jint(tracker_chunk_count))
        return fail(jni, error, "the tracker class's tables are not of the agent's size");
    // Another copy of the agent library (loaded from another path) may have
    // engaged the tracker already: its slots must not be written again.
    if (!tables_unused(jni)) return fail(jni, error, "another copy of the agent counts with the tracker class");
    jclass array_class = jni->FindClass("java/lang/Object");
    jclass thread_class = array_class ? jni->FindClass("java/lang/Thread") : nullptr;
    if (!thread_class) return fail(jni, error, "no Object or Thread class");
    counter_array_class_ = static_cast<jclass>(jni->NewGlobalRef(array_class));
    thread_class_ = static_cast<jclass>(jni->NewGlobalRef(thread_class));
    jni->DeleteLocalRef(array_class);
    jni->DeleteLocalRef(thread_class);
    // The classes registered since the hook went on, whose tracker calls
    // have counted nothing so far. Their loading threads are not known.
    for (const ClassRecord* record : registry.records()) {
        if (!store_class_counters(jni, *record, nullptr))
            return fail(jni, error, "no memory for the counters of " + record->class_name);
    }
    engaged_ = true;
    return true;
}

bool TrackerCounters::tables_unused(JNIEnv* jni) {
    for (jint chunk = 0; chunk < jint(tracker_chunk_count); ++chunk) {
        jobject made = jni->GetObjectArrayElement(owner_directory_, chunk);
        if (!made) continue;
        jni->DeleteLocalRef(made);
        return false;
    }
    return true;
}

bool TrackerCounters::engaged() {
    std::lock_guard<std::mutex> hold(lock_);
    return engaged_;
}

CounterTotals TrackerCounters::totals(JNIEnv* jni) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return {};
    return {read_single(jni, objects_), read_single(jni, arrays_)};
}

bool TrackerCounters::add_class(JNIEnv* jni, const ClassRecord& record, jobject owner) {
    // JNI allows no allocation over a pending exception; the VM loads
    // classes without one, but should it ever not, the class stays as it is.
    if (jni->ExceptionCheck()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return true;
    // engage() may have made them already, if the record was published
    // while it walked the registry; counts may have landed in them since,
    // and a slot is written only once.
    if (jlongArray existing = counters_of(jni, record.class_number)) {
        jni->DeleteLocalRef(existing);
        return true;
    }
    return store_class_counters(jni, record, owner);
}

// The owner goes in first: a tracker call that found the counters but no
// owner would count with the atomic add, which is exact for every thread.
bool TrackerCounters::store_class_counters(JNIEnv* jni, const ClassRecord& record, jobject owner) {
    uint32_t chunk = record.class_number >> tracker_chunk_bits;
    if (chunk >= tracker_chunk_count || !make_chunk(jni, chunk)) return false;
    jlongArray counters = jni->NewLongArray(jint(record.method_count() * slots_per_method));
    if (allocation_failed(jni, counters)) return false;
    jint place = jint(record.class_number & (tracker_chunk_size - 1));
    if (owner) jni->SetObjectArrayElement(owner_chunks_[chunk], place, owner);
    jni->SetObjectArrayElement(counter_chunks_[chunk], place, counters);
    jni->DeleteLocalRef(counters);
    return true;
}

// Both chunks of a chunk number, the owners' first, stored once in the
// directories; the tracker counts nothing in a chunk until both are there.
bool TrackerCounters::make_chunk(JNIEnv* jni, uint32_t chunk) {
    if (counter_chunks_[chunk]) return true;
    struct Level {
        jobjectArray directory;
        jclass element;
        jobjectArray* kept;
    };
    for (Level level : {Level{owner_directory_, thread_class_, &owner_chunks_[chunk]},
                        Level{counter_directory_, counter_array_class_, &counter_chunks_[chunk]}}) {
        if (*level.kept) continue;
        jobject made = jni->NewObjectArray(jint(tracker_chunk_size), level.element, nullptr);
        if (allocation_failed(jni, made)) return false;
        jni->SetObjectArrayElement(level.directory, jint(chunk), made);
        *level.kept = static_cast<jobjectArray>(jni->NewGlobalRef(made));
        jni->DeleteLocalRef(made);
    }
    return true;
}

// The counters of a class number (a local reference), or null.
jlongArray TrackerCounters::counters_of(JNIEnv* jni, uint32_t class_number) {
    uint32_t chunk = class_number >> tracker_chunk_bits;
    if (chunk >= tracker_chunk_count || !counter_chunks_[chunk]) return nullptr;
    return static_cast<jlongArray>(
        jni->GetObjectArrayElement(counter_chunks_[chunk], jint(class_number & (tracker_chunk_size - 1))));
}

uint64_t TrackerCounters::read_single(JNIEnv* jni, jlongArray counter) {
    jlong value = 0;
    jni->GetLongArrayRegion(counter, 0, 1, &value);
    return uint64_t(value);
}

void TrackerCounters::read_back(JNIEnv* jni, ClassRegistry& registry, const CounterTotals& since) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return;
    std::vector<jlong> returns_read, calls_read;
    for (const ClassRecord* seen : registry.records()) {
        ClassRecord* record = registry.find(seen->class_number);
        jlongArray counters = counters_of(jni, record->class_number);
        if (!counters) continue;
        uint32_t methods = record->method_count();
        jint slots = jint(size_t(methods) * slots_per_method);
        returns_read.assign(size_t(slots), 0);
        calls_read.assign(size_t(slots), 0);
        // The returns are read first, the calls after: counts only grow,
        // and every return counted has its call counted before it, so a
        // count read while the methods run never shows more returns than
        // calls.
        jni->GetLongArrayRegion(counters, 0, slots, returns_read.data());
        jni->GetLongArrayRegion(counters, 0, slots, calls_read.data());
        jni->DeleteLocalRef(counters);
        // The owner's half, then the other threads' half.
        size_t shared = size_t(methods) * 2;
        for (uint32_t m = 0; m < methods; ++m) {
            record->counters[m].calls = uint64_t(calls_read[2 * m] + calls_read[shared + 2 * m]);
            record->counters[m].returns = uint64_t(returns_read[2 * m + 1] + returns_read[shared + 2 * m + 1]);
        }
    }
    registry.set_totals({read_single(jni, objects_) - since.objects, read_single(jni, arrays_) - since.arrays});
}

}  // namespace vellox_agent
