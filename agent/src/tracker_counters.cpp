// The tracker's Java counters, made and read back through JNI.
//
// Each thread counts in memory only it writes: the loading thread in the
// first half of its class's array, every other thread in arrays of its own
// block, which this file makes when the tracker's native method asks for
// them, folds into the second half of the classes' arrays when the thread
// ends, and sums with the rest when the counts are read. Everything here
// runs under one lock; the tracker path itself takes none.
//
// Publication: a class's long[] and its owner are stored in the tracker's
// tables from the load hook, before the VM defines the class. A thread can
// call a method of the class only after it has found the class defined, and
// the VM publishes a defined class under its own locks, so that thread sees
// both; so does the compiler that inlines the class's methods, which may
// take them as constants from then on.
#include "tracker_counters.h"

#include <algorithm>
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
constexpr FieldSpec thread_table_spec{"threads", "[[Ljava/lang/Object;"};
constexpr FieldSpec thread_id_spec{"tid", "J"};
constexpr const char* thread_counters_name = "threadCounters";
constexpr const char* thread_counters_signature = "(Ljava/lang/Thread;IZ)[J";

// Sizes of Java arrays, as HotSpot lays them out with compressed class
// pointers and references: a 16-byte header, then the elements, rounded up
// to 8 bytes.
constexpr uint64_t array_header_bytes = 16;
constexpr uint64_t reference_bytes = 4;
constexpr uint64_t long_bytes = 8;
constexpr uint64_t array_bytes(uint64_t length, uint64_t element_bytes) {
    return (array_header_bytes + length * element_bytes + 7) / 8 * 8;
}

// The counters whose native method the tracker calls: set once when they
// engage, and never changed, since the agent lives as long as the process.
TrackerCounters* engaged_counters = nullptr;

jlongArray JNICALL tracker_thread_counters(JNIEnv* jni, jclass, jobject thread, jint class_number,
                                           jboolean may_own) {
    return engaged_counters ? engaged_counters->thread_counters(jni, thread, class_number, may_own == JNI_TRUE)
                            : nullptr;
}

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
    if (!take_thread_table(jni, tracker, error)) return false;
    // The classes registered since the hook went on, whose tracker calls
    // have counted nothing so far. Their loading threads are not known.
    for (const ClassRecord* record : registry.records()) {
        if (!store_class_counters(jni, *record, nullptr))
            return fail(jni, error, "no memory for the counters of " + record->class_name);
    }
    engaged_ = true;
    return true;
}

// The table of blocks, the field it goes in, the thread id it is keyed by,
// and the native method that fills it.
bool TrackerCounters::take_thread_table(JNIEnv* jni, jclass tracker, std::string* error) {
    thread_table_field_ = jni->GetStaticFieldID(tracker, thread_table_spec.name, thread_table_spec.signature);
    thread_id_field_ = thread_table_field_ ? jni->GetFieldID(thread_class_, thread_id_spec.name, thread_id_spec.signature)
                                           : nullptr;
    if (!thread_id_field_) return fail(jni, error, "the tracker class or Thread lacks the fields of the threads' blocks");
    jclass object_array = jni->FindClass("[Ljava/lang/Object;");
    if (!object_array) return fail(jni, error, "no Object[] class");
    object_array_class_ = static_cast<jclass>(jni->NewGlobalRef(object_array));
    jni->DeleteLocalRef(object_array);
    tracker_ = static_cast<jclass>(jni->NewGlobalRef(tracker));
    jobject ended = jni->NewObjectArray(jint(block_header), counter_array_class_, nullptr);
    if (allocation_failed(jni, ended)) return fail(jni, error, "no memory for the threads' table");
    ended_block_ = static_cast<jobjectArray>(jni->NewGlobalRef(ended));
    jni->DeleteLocalRef(ended);
    // The native method goes in before the table: a tracker that finds the
    // table calls it.
    JNINativeMethod native{const_cast<char*>(thread_counters_name), const_cast<char*>(thread_counters_signature),
                           reinterpret_cast<void*>(&tracker_thread_counters)};
    engaged_counters = this;
    if (jni->RegisterNatives(tracker, &native, 1) != JNI_OK)
        return fail(jni, error, "the tracker class lacks its native method threadCounters");
    if (!rebuild_table(jni, 0)) return fail(jni, error, "no memory for the threads' table");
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
    return sum_totals(jni);
}

// The object and array counts: those counted before the table of blocks,
// those of the ended threads, and those of the running ones. Under the lock.
CounterTotals TrackerCounters::sum_totals(JNIEnv* jni) {
    CounterTotals sum{read_single(jni, objects_) + folded_totals_.objects,
                      read_single(jni, arrays_) + folded_totals_.arrays};
    for (const auto& [thread_id, entry] : blocks_) {
        CounterTotals mine = block_totals(jni, entry.block);
        sum.objects += mine.objects;
        sum.arrays += mine.arrays;
    }
    return sum;
}

CounterTotals TrackerCounters::block_totals(JNIEnv* jni, jobjectArray block) {
    auto totals = static_cast<jlongArray>(jni->GetObjectArrayElement(block, jint(block_totals_index)));
    if (!totals) return {};
    jlong read[block_totals_length] = {};
    jni->GetLongArrayRegion(totals, 0, jint(block_totals_length), read);
    jni->DeleteLocalRef(totals);
    return {uint64_t(read[block_objects_index]), uint64_t(read[block_arrays_index])};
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
// owner would count in its thread's block, which is exact for every thread.
bool TrackerCounters::store_class_counters(JNIEnv* jni, const ClassRecord& record, jobject owner) {
    uint32_t chunk = record.class_number >> tracker_chunk_bits;
    if (chunk >= tracker_chunk_count || !make_chunk(jni, chunk)) return false;
    jlongArray counters = jni->NewLongArray(jint(record.method_count() * slots_per_method));
    if (allocation_failed(jni, counters)) return false;
    jint place = jint(record.class_number & (tracker_chunk_size - 1));
    if (owner) jni->SetObjectArrayElement(owner_chunks_[chunk], place, owner);
    jni->SetObjectArrayElement(counter_chunks_[chunk], place, counters);
    jni->DeleteLocalRef(counters);
    memory_.class_bytes += array_bytes(uint64_t(record.method_count()) * slots_per_method, long_bytes);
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
        memory_.class_bytes += array_bytes(tracker_chunk_size, reference_bytes);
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

// The sums of one of the two slots of every method (parity 0: calls, 1:
// returns) of the records: the class's own array, both halves, then every
// running thread's array of the class.
TrackerCounters::MethodSums TrackerCounters::sum_counts(JNIEnv* jni, const std::vector<const ClassRecord*>& records,
                                                        uint32_t parity) {
    MethodSums sums(records.size());
    if (records.empty()) return sums;
    uint32_t first = records.front()->class_number;
    uint32_t last = records.back()->class_number;
    // Record index by class number, -1 for a number without a record.
    std::vector<int32_t> index(size_t(last - first) + 1, -1);
    std::vector<jlong> read;
    for (size_t r = 0; r < records.size(); ++r) {
        const ClassRecord& record = *records[r];
        index[record.class_number - first] = int32_t(r);
        sums[r].assign(record.method_count(), 0);
        jlongArray counters = counters_of(jni, record.class_number);
        if (!counters) continue;
        read.assign(size_t(record.method_count()) * slots_per_method, 0);
        jni->GetLongArrayRegion(counters, 0, jint(read.size()), read.data());
        jni->DeleteLocalRef(counters);
        size_t folded = size_t(record.method_count()) * 2;
        for (uint32_t m = 0; m < record.method_count(); ++m)
            sums[r][m] = uint64_t(read[2 * m + parity] + read[folded + 2 * m + parity]);
    }
    for (const auto& [thread_id, entry] : blocks_) {
        each_thread_array(jni, entry.block, [&](uint32_t class_number, jlongArray counts) {
            if (class_number < first || class_number > last || index[class_number - first] < 0) return;
            std::vector<uint64_t>& sum = sums[size_t(index[class_number - first])];
            read.assign(sum.size() * 2, 0);
            jint length = std::min(jni->GetArrayLength(counts), jint(read.size()));
            jni->GetLongArrayRegion(counts, 0, length, read.data());
            for (size_t m = 0; m < sum.size(); ++m) sum[m] += uint64_t(read[2 * m + parity]);
        });
    }
    return sums;
}

void TrackerCounters::read_back(JNIEnv* jni, ClassRegistry& registry, const CounterTotals& since) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return;
    std::vector<const ClassRecord*> records = registry.records();
    // The returns are summed first, the calls after: counts only grow, and
    // every return counted has its call counted before it, so a count read
    // while the methods run never shows more returns than calls. No thread
    // that ends meanwhile is folded: that waits for the lock.
    MethodSums returns = sum_counts(jni, records, 1);
    MethodSums calls = sum_counts(jni, records, 0);
    for (size_t r = 0; r < records.size(); ++r) {
        ClassRecord* record = registry.find(records[r]->class_number);
        for (uint32_t m = 0; m < record->method_count(); ++m) {
            record->counters[m].calls = calls[r][m];
            record->counters[m].returns = returns[r][m];
        }
    }
    CounterTotals now = sum_totals(jni);
    registry.set_totals({now.objects - since.objects, now.arrays - since.arrays});
    registry.set_counter_memory(memory_);
}

// Calls visit(class number, array) for every array of a thread's block,
// with local references that live until visit returns.
template <typename Visit>
void TrackerCounters::each_thread_array(JNIEnv* jni, jobjectArray block, Visit visit) {
    jint length = jni->GetArrayLength(block);
    for (jint k = jint(block_header); k < length; ++k) {
        auto chunk = static_cast<jobjectArray>(jni->GetObjectArrayElement(block, k));
        if (!chunk) continue;
        uint32_t first = uint32_t(k - jint(block_header)) << block_chunk_bits;
        for (uint32_t place = 0; place < block_chunk_size; ++place) {
            auto counts = static_cast<jlongArray>(jni->GetObjectArrayElement(chunk, jint(place)));
            if (!counts) continue;
            visit(first + place, counts);
            jni->DeleteLocalRef(counts);
        }
        jni->DeleteLocalRef(chunk);
    }
}

jlongArray TrackerCounters::thread_counters(JNIEnv* jni, jobject thread, jint class_number, bool may_own) {
    // No exception may escape into the tracked method: a failed allocation
    // leaves the call uncounted.
    if (!thread || class_number < 0 || jni->ExceptionCheck()) return nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return nullptr;
    jlong thread_id = jni->GetLongField(thread, thread_id_field_);
    if (class_number == 0) {
        ThreadBlock* entry = block_of(jni, thread, thread_id, 0);
        return entry ? static_cast<jlongArray>(jni->GetObjectArrayElement(entry->block, jint(block_totals_index)))
                     : nullptr;
    }
    jlongArray class_counts = counters_of(jni, uint32_t(class_number));
    if (!class_counts) return nullptr;
    if (may_own && claim_owner(jni, uint32_t(class_number), thread)) return class_counts;
    jint length = jni->GetArrayLength(class_counts) / 2;
    jni->DeleteLocalRef(class_counts);
    uint32_t chunk_number = uint32_t(class_number) >> block_chunk_bits;
    ThreadBlock* entry = block_of(jni, thread, thread_id, chunk_number + 1);
    if (!entry) return nullptr;
    auto chunk = static_cast<jobjectArray>(
        element_or_made(jni, *entry, entry->block, jint(block_header + chunk_number), block_chunk_size, false));
    if (!chunk) return nullptr;
    jobject counts = element_or_made(jni, *entry, chunk, jint(uint32_t(class_number) & (block_chunk_size - 1)),
                                     uint32_t(length), true);
    jni->DeleteLocalRef(chunk);
    return static_cast<jlongArray>(counts);
}

// The element of a block or chunk (a local reference), or, where there is
// none yet, an array of the given length made and stored there: a long[]
// of counts, or an Object[] chunk. Null when the VM has no memory.
jobject TrackerCounters::element_or_made(JNIEnv* jni, ThreadBlock& entry, jobjectArray holder, jint index,
                                         uint32_t length, bool counts) {
    jobject element = jni->GetObjectArrayElement(holder, index);
    if (element) return element;
    element = counts ? static_cast<jobject>(jni->NewLongArray(jint(length)))
                     : static_cast<jobject>(jni->NewObjectArray(jint(length), counter_array_class_, nullptr));
    if (allocation_failed(jni, element)) return nullptr;
    jni->SetObjectArrayElement(holder, index, element);
    uint64_t bytes = array_bytes(length, counts ? long_bytes : reference_bytes);
    entry.bytes += bytes;
    add_thread_bytes(bytes);
    return element;
}

// Makes the thread the owner of a class that has none. Under the lock, so
// that one thread only wins; the others count in their blocks.
bool TrackerCounters::claim_owner(JNIEnv* jni, uint32_t class_number, jobject thread) {
    jobjectArray owners = owner_chunks_[class_number >> tracker_chunk_bits];
    if (!owners) return false;
    jint place = jint(class_number & (tracker_chunk_size - 1));
    jobject owner = jni->GetObjectArrayElement(owners, place);
    if (owner) {
        jni->DeleteLocalRef(owner);
        return false;
    }
    jni->SetObjectArrayElement(owners, place, thread);
    return true;
}

void TrackerCounters::add_thread_bytes(uint64_t bytes) {
    memory_.thread_bytes += bytes;
    memory_.peak_thread_bytes = std::max(memory_.peak_thread_bytes, memory_.thread_bytes);
}

// The thread's block with room for the given number of chunks, made, or
// lengthened, and entered in the table as needed; null when the VM has no
// memory.
TrackerCounters::ThreadBlock* TrackerCounters::block_of(JNIEnv* jni, jobject thread, jlong thread_id,
                                                        uint32_t chunks) {
    auto found = blocks_.find(thread_id);
    if (found != blocks_.end()) {
        ThreadBlock& entry = found->second;
        if (uint32_t(jni->GetArrayLength(entry.block)) < block_header + chunks &&
            !lengthen_block(jni, thread_id, entry, chunks))
            return nullptr;
        return &entry;
    }
    jobjectArray made = jni->NewObjectArray(jint(block_header + chunks), counter_array_class_, nullptr);
    if (allocation_failed(jni, made)) return nullptr;
    jlongArray totals = jni->NewLongArray(jint(block_totals_length));
    if (allocation_failed(jni, totals)) {
        jni->DeleteLocalRef(made);
        return nullptr;
    }
    jni->SetObjectArrayElement(made, 0, thread);
    jni->SetObjectArrayElement(made, jint(block_totals_index), totals);
    jni->DeleteLocalRef(totals);
    auto block = static_cast<jobjectArray>(jni->NewGlobalRef(made));
    jni->DeleteLocalRef(made);
    if (!block || !enter_in_table(jni, thread_id, block)) {
        if (block) jni->DeleteGlobalRef(block);
        return nullptr;
    }
    ThreadBlock& entry = blocks_[thread_id];
    entry.block = block;
    entry.bytes = array_bytes(block_header + chunks, reference_bytes) + array_bytes(block_totals_length, long_bytes);
    add_thread_bytes(entry.bytes);
    memory_.blocks_made += 1;
    memory_.peak_blocks = std::max<uint64_t>(memory_.peak_blocks, blocks_.size());
    return &entry;
}

// A longer block in place of the thread's own, with the same chunks: only
// the thread itself counts in them, and it is here.
bool TrackerCounters::lengthen_block(JNIEnv* jni, jlong thread_id, ThreadBlock& entry, uint32_t chunks) {
    jint old_length = jni->GetArrayLength(entry.block);
    jobjectArray made = jni->NewObjectArray(jint(block_header + chunks), counter_array_class_, nullptr);
    if (allocation_failed(jni, made)) return false;
    for (jint k = 0; k < old_length; ++k) {
        jobject element = jni->GetObjectArrayElement(entry.block, k);
        jni->SetObjectArrayElement(made, k, element);
        if (element) jni->DeleteLocalRef(element);
    }
    set_table_slot(jni, table_slot_of(thread_id), made);
    jni->DeleteGlobalRef(entry.block);
    entry.block = static_cast<jobjectArray>(jni->NewGlobalRef(made));
    jni->DeleteLocalRef(made);
    uint64_t grown = array_bytes(block_header + chunks, reference_bytes) - array_bytes(uint64_t(old_length), reference_bytes);
    entry.bytes += grown;
    add_thread_bytes(grown);
    return true;
}

// The slot of a live thread's block in the table.
size_t TrackerCounters::table_slot_of(jlong thread_id) const {
    size_t mask = table_slots_.size() - 1;
    size_t slot = size_t(thread_id) & mask;
    while (!(table_slots_[slot].state == TableSlot::State::live && table_slots_[slot].thread_id == thread_id))
        slot = (slot + 1) & mask;
    return slot;
}

void TrackerCounters::set_table_slot(JNIEnv* jni, size_t slot, jobject value) {
    jni->SetObjectArrayElement(thread_table_, jint(slot), value);
}

// Enters a new block at the first empty slot of its run, in a larger or
// cleaner table first when that would leave less than half of it empty.
bool TrackerCounters::enter_in_table(JNIEnv* jni, jlong thread_id, jobjectArray block) {
    if ((table_taken_ + 1) * 2 > table_slots_.size() && !rebuild_table(jni, blocks_.size() + 1)) return false;
    size_t mask = table_slots_.size() - 1;
    size_t slot = size_t(thread_id) & mask;
    while (table_slots_[slot].state != TableSlot::State::empty) slot = (slot + 1) & mask;
    set_table_slot(jni, slot, block);
    table_slots_[slot] = {TableSlot::State::live, thread_id};
    ++table_taken_;
    return true;
}

// A fresh table with room for the live blocks four times over, holding
// them, published in the tracker's field. A thread that still reads the old
// one finds its block there: only ended threads' blocks are missing.
bool TrackerCounters::rebuild_table(JNIEnv* jni, size_t live) {
    size_t size = first_thread_table_size;
    while (size < live * 4) size *= 2;
    jobjectArray made = jni->NewObjectArray(jint(size), object_array_class_, nullptr);
    if (allocation_failed(jni, made)) return false;
    std::vector<TableSlot> slots(size);
    for (const auto& [thread_id, entry] : blocks_) {
        size_t slot = size_t(thread_id) & (size - 1);
        while (slots[slot].state != TableSlot::State::empty) slot = (slot + 1) & (size - 1);
        jni->SetObjectArrayElement(made, jint(slot), entry.block);
        slots[slot] = {TableSlot::State::live, thread_id};
    }
    jni->SetStaticObjectField(tracker_, thread_table_field_, made);
    uint64_t old_bytes = thread_table_ ? array_bytes(table_slots_.size(), reference_bytes) : 0;
    if (thread_table_) jni->DeleteGlobalRef(thread_table_);
    thread_table_ = static_cast<jobjectArray>(jni->NewGlobalRef(made));
    jni->DeleteLocalRef(made);
    table_slots_ = std::move(slots);
    table_taken_ = blocks_.size();
    memory_.thread_bytes -= old_bytes;
    add_thread_bytes(array_bytes(size, reference_bytes));
    return true;
}

// Adds a thread's counts of a class into the second half of the class's
// array, which only this file writes, under the lock.
void TrackerCounters::fold_class(JNIEnv* jni, uint32_t class_number, jlongArray thread_counts) {
    jlongArray class_counts = counters_of(jni, class_number);
    if (!class_counts) return;
    jint half = jni->GetArrayLength(class_counts) / 2;
    jint length = std::min(half, jni->GetArrayLength(thread_counts));
    std::vector<jlong> mine(size_t(length), 0), folded(size_t(length), 0);
    jni->GetLongArrayRegion(thread_counts, 0, length, mine.data());
    jni->GetLongArrayRegion(class_counts, half, length, folded.data());
    for (jint i = 0; i < length; ++i) folded[size_t(i)] += mine[size_t(i)];
    jni->SetLongArrayRegion(class_counts, half, length, folded.data());
    jni->DeleteLocalRef(class_counts);
}

void TrackerCounters::thread_ended(JNIEnv* jni, jthread thread) {
    if (!thread) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (!engaged_) return;
    jlong thread_id = jni->GetLongField(thread, thread_id_field_);
    auto found = blocks_.find(thread_id);
    if (found == blocks_.end()) return;
    ThreadBlock entry = found->second;
    CounterTotals mine = block_totals(jni, entry.block);
    folded_totals_.objects += mine.objects;
    folded_totals_.arrays += mine.arrays;
    each_thread_array(jni, entry.block, [&](uint32_t class_number, jlongArray counts) {
        fold_class(jni, class_number, counts);
    });
    size_t slot = table_slot_of(thread_id);
    set_table_slot(jni, slot, ended_block_);
    table_slots_[slot].state = TableSlot::State::ended;
    jni->DeleteGlobalRef(entry.block);
    blocks_.erase(found);
    memory_.thread_bytes -= entry.bytes;
    memory_.blocks_folded += 1;
}

}  // namespace vellox_agent
