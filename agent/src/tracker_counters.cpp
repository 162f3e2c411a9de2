// The tracker's Java counters, made, grown and read back through JNI.
//
// Publication: a class's long[] and its owner are stored in the tables from
// the load hook, before the VM defines the class. A thread can call a method
// of the class only after it has found the class defined, and the VM
// publishes a defined class under its own locks, so that thread sees both.
// A new, longer pair of tables is stored in the tracker's fields before the
// class that needed it is defined, for the same reason; an older table that
// a thread may still hold has every array that it had, the very same
// objects, so no count lands outside the arrays read back at VM death.
#include "tracker_counters.h"

#include <algorithm>
#include <vector>

namespace vellox_agent {

namespace {

// The first table fits the classes of a small program without growing.
constexpr jint first_capacity = 4096;

struct FieldSpec {
    const char* name;
    const char* signature;
};
constexpr FieldSpec table_spec{"classCounters", "[[J"};
constexpr FieldSpec owners_spec{"classOwners", "[Ljava/lang/Thread;"};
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

// A one-slot long[] that the tracker class made for itself, kept by a
// global reference.
jlongArray single_counter(JNIEnv* jni, jclass tracker, const FieldSpec& spec) {
    jfieldID field = jni->GetStaticFieldID(tracker, spec.name, spec.signature);
    jobject local = field ? jni->GetStaticObjectField(tracker, field) : nullptr;
    if (!local) return nullptr;
    auto global = static_cast<jlongArray>(jni->NewGlobalRef(local));
    jni->DeleteLocalRef(local);
    return global;
}

jint capacity_for(uint32_t class_number) {
    jint capacity = first_capacity;
    while (uint32_t(capacity) <= class_number) capacity *= 2;
    return capacity;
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
    // on, with empty tables.
    table_field_ = jni->GetStaticFieldID(tracker, table_spec.name, table_spec.signature);
    owners_field_ = table_field_ ? jni->GetStaticFieldID(tracker, owners_spec.name, owners_spec.signature)
                                 : nullptr;
    if (!owners_field_) return fail(jni, error, "the tracker class lacks its counter tables");
    jclass array_class = jni->FindClass("[J");
    jclass thread_class = array_class ? jni->FindClass("java/lang/Thread") : nullptr;
    if (!thread_class) return fail(jni, error, "no long[] or Thread class");
    counter_array_class_ = static_cast<jclass>(jni->NewGlobalRef(array_class));
    thread_class_ = static_cast<jclass>(jni->NewGlobalRef(thread_class));
    tracker_ = static_cast<jclass>(jni->NewGlobalRef(tracker));
    jni->DeleteLocalRef(array_class);
    jni->DeleteLocalRef(thread_class);

    objects_ = single_counter(jni, tracker, object_spec);
    arrays_ = single_counter(jni, tracker, array_spec);
    if (!objects_ || !arrays_) return fail(jni, error, "the tracker class lacks its object or array count");

    if (!make_tables(jni, capacity_for(registry.highest_class_number())))
        return fail(jni, error, "no memory for the counter tables");
    // The classes registered since the hook went on, whose tracker calls
    // have counted nothing so far. Their loading threads are not known.
    for (const ClassRecord* record : registry.records()) {
        if (!store_class_counters(jni, *record, nullptr))
            return fail(jni, error, "no memory for the counters of " + record->class_name);
    }
    jni->SetStaticObjectField(tracker_, owners_field_, owners_);
    jni->SetStaticObjectField(tracker_, table_field_, table_);
    engaged_ = true;
    return true;
}

bool TrackerCounters::add_class(JNIEnv* jni, const ClassRecord& record, jobject owner) {
    // JNI allows no allocation over a pending exception; the VM loads
    // classes without one, but should it ever not, the class stays as it is.
    if (jni->ExceptionCheck()) return false;
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return true;
    if (!make_room(jni, record.class_number)) return false;
    // engage() may have made them already, if the record was published
    // while it walked the registry; counts may have landed in them since.
    jobject existing = jni->GetObjectArrayElement(table_, jint(record.class_number));
    if (existing) {
        jni->DeleteLocalRef(existing);
        return true;
    }
    return store_class_counters(jni, record, owner);
}

// The owner goes in first: a tracker call that finds the counters but no
// owner counts with the atomic add, which is exact for every thread.
bool TrackerCounters::store_class_counters(JNIEnv* jni, const ClassRecord& record, jobject owner) {
    jlongArray counters = jni->NewLongArray(jint(record.method_count() * slots_per_method));
    if (allocation_failed(jni, counters)) return false;
    if (owner) jni->SetObjectArrayElement(owners_, jint(record.class_number), owner);
    jni->SetObjectArrayElement(table_, jint(record.class_number), counters);
    jni->DeleteLocalRef(counters);
    return true;
}

// Both tables of the given capacity, empty, as global references; the old
// ones, if any, are released (the tracker may still hold them). When there
// is no memory for them, the old ones stay.
bool TrackerCounters::make_tables(JNIEnv* jni, jint capacity) {
    auto table = static_cast<jobjectArray>(jni->NewObjectArray(capacity, counter_array_class_, nullptr));
    if (allocation_failed(jni, table)) return false;
    auto owners = static_cast<jobjectArray>(jni->NewObjectArray(capacity, thread_class_, nullptr));
    if (allocation_failed(jni, owners)) {
        jni->DeleteLocalRef(table);
        return false;
    }
    if (table_) jni->DeleteGlobalRef(table_);
    if (owners_) jni->DeleteGlobalRef(owners_);
    table_ = static_cast<jobjectArray>(jni->NewGlobalRef(table));
    owners_ = static_cast<jobjectArray>(jni->NewGlobalRef(owners));
    jni->DeleteLocalRef(table);
    jni->DeleteLocalRef(owners);
    capacity_ = capacity;
    return table_ && owners_;
}

// A class number past the tables' end gets tables twice as long (or
// longer), holding the same arrays and owners, published before the class
// is defined: the owners first, so that a tracker call that finds the new
// counters finds their owners too, or no owner and then counts atomically.
bool TrackerCounters::make_room(JNIEnv* jni, uint32_t class_number) {
    if (class_number < uint32_t(capacity_)) return true;
    jobjectArray old_table = static_cast<jobjectArray>(jni->NewLocalRef(table_));
    jobjectArray old_owners = static_cast<jobjectArray>(jni->NewLocalRef(owners_));
    jint old_capacity = capacity_;
    bool made = make_tables(jni, std::max(capacity_for(class_number), old_capacity * 2));
    if (made) {
        for (jint number = 1; number < old_capacity; ++number) {
            for (auto [from, to] : {std::pair{old_owners, owners_}, std::pair{old_table, table_}}) {
                jobject element = jni->GetObjectArrayElement(from, number);
                if (!element) continue;
                jni->SetObjectArrayElement(to, number, element);
                jni->DeleteLocalRef(element);
            }
        }
        jni->SetStaticObjectField(tracker_, owners_field_, owners_);
        jni->SetStaticObjectField(tracker_, table_field_, table_);
    }
    jni->DeleteLocalRef(old_table);
    jni->DeleteLocalRef(old_owners);
    return made;
}

uint64_t TrackerCounters::read_single(JNIEnv* jni, jlongArray counter) {
    jlong value = 0;
    jni->GetLongArrayRegion(counter, 0, 1, &value);
    return uint64_t(value);
}

void TrackerCounters::read_back(JNIEnv* jni, ClassRegistry& registry) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return;
    std::vector<jlong> values;
    for (const ClassRecord* seen : registry.records()) {
        ClassRecord* record = registry.find(seen->class_number);
        if (record->class_number >= uint32_t(capacity_)) continue;
        auto counters = static_cast<jlongArray>(
            jni->GetObjectArrayElement(table_, jint(record->class_number)));
        if (!counters) continue;
        uint32_t methods = record->method_count();
        values.assign(size_t(methods) * slots_per_method, 0);
        jni->GetLongArrayRegion(counters, 0, jint(values.size()), values.data());
        jni->DeleteLocalRef(counters);
        // The owner's half, then the other threads' half.
        const jlong* owned = values.data();
        const jlong* shared = values.data() + size_t(methods) * 2;
        for (uint32_t m = 0; m < methods; ++m) {
            record->counters[m].calls = uint64_t(owned[2 * m] + shared[2 * m]);
            record->counters[m].returns = uint64_t(owned[2 * m + 1] + shared[2 * m + 1]);
        }
    }
    registry.set_totals({read_single(jni, objects_), read_single(jni, arrays_)});
}

}  // namespace vellox_agent
