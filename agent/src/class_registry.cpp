// The lock-free class registry: class numbers and the records found by them.
#include "class_registry.h"

namespace vellox_agent {

// Members are initialised in the order the class declares them, so method_names is already filled
// when both arrays are sized from it. The elements start at zero, which gives a new record a zero
// baseline.
ClassRecord::ClassRecord(uint32_t number, std::string name, std::vector<std::string> names,
                         std::vector<std::string> descriptors)
    : class_number(number),
      class_name(std::move(name)),
      method_names(std::move(names)),
      method_descriptors(std::move(descriptors)),
      counters(new MethodCounters[method_names.size()]),
      baseline(new MethodCounters[method_names.size()]) {}

size_t ClassRecord::kept_bytes() const {
    // The 2 covers counters and baseline, which have one element per method each.
    size_t bytes = sizeof(ClassRecord) + class_name.capacity() + original_image.capacity() +
                   2 * sizeof(MethodCounters) * method_names.size();
    for (const std::vector<std::string>* texts : {&method_names, &method_descriptors}) {
        bytes += texts->capacity() * sizeof(std::string);
        for (const std::string& text : *texts) bytes += text.capacity();
    }
    return bytes;
}

ClassRegistry::ClassRegistry(uint32_t first_number)
    : first_number_(first_number == 0 ? 1 : first_number), next_number_(first_number_) {}

// Frees the records too, so no pointer from find() or records() may be used after this.
ClassRegistry::~ClassRegistry() {
    for (auto& slot : chunks_) {
        Chunk* chunk = slot.load();
        if (!chunk) continue;
        for (auto& record : *chunk) delete record.load();
        delete[] chunk;
    }
}

uint32_t ClassRegistry::take_class_number() {
    uint32_t number = next_number_.fetch_add(1, std::memory_order_relaxed);
    // The counter never drops below capacity + 1 again, so a thread racing with this store still
    // draws too high a number and gets 0.
    if (number > capacity) {
        // Keep the counter from wrapping around to numbers already given out.
        next_number_.store(capacity + 1, std::memory_order_relaxed);
        return 0;
    }
    return number;
}

ClassRegistry::Chunk& ClassRegistry::chunk_for(uint32_t class_number) {
    // The upper bits pick the chunk, the lower 12 the slot in it: 5000 gives chunk 1, slot 904.
    // Callers check the range first, since nothing here does.
    std::atomic<Chunk*>& slot = chunks_[class_number >> chunk_bits];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk) return *chunk;
    // Chunk is an array type, so a plain new Chunk would yield a pointer to its first element, not
    // a Chunk*.
    Chunk* fresh = new Chunk[1];
    // Relaxed is enough while no other thread can see the chunk; the exchange below releases these
    // nulls with it.
    for (auto& record : *fresh) record.store(nullptr, std::memory_order_relaxed);
    if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
        return *fresh;
    // Another thread installed its chunk first; chunk now holds that one.
    delete[] fresh;
    return *chunk;
}

void ClassRegistry::publish(std::unique_ptr<ClassRecord> record) {
    uint32_t number = record->class_number;
    // A record with an unusable number is destroyed on return.
    if (number == 0 || number > capacity) return;
    // Stamped before the release store, so whoever finds the record sees it as part of the running
    // count.
    record->count_serial.store(count_serial_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    chunk_for(number)[number & (chunk_size - 1)].store(record.release(),
                                                       std::memory_order_release);
}

ClassRecord* ClassRegistry::find(uint32_t class_number) const {
    if (class_number == 0 || class_number > capacity) return nullptr;
    Chunk* chunk = chunks_[class_number >> chunk_bits].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    // Pairs with the release store in publish(), making the record's fields visible. Null means
    // the number was never published.
    return (*chunk)[class_number & (chunk_size - 1)].load(std::memory_order_acquire);
}

template <typename Visit>
void ClassRegistry::for_each_record(Visit visit) const {
    uint32_t highest = next_number_.load(std::memory_order_relaxed);
    // Numbers taken but never published have no record and are skipped. The capacity test matters
    // once the numbers run out, as the counter then stands above it.
    for (uint32_t number = first_number_; number < highest && number <= capacity; ++number) {
        if (ClassRecord* record = find(number)) visit(*record);
    }
}

std::vector<const ClassRecord*> ClassRegistry::records() const {
    std::vector<const ClassRecord*> running;
    for_each_record([&](const ClassRecord& record) {
        if (selected(record)) running.push_back(&record);
    });
    return running;
}

uint32_t ClassRegistry::begin_count() {
    // The serial starts at 1, so the first call returns 2. Older records drop out untouched,
    // because their serial no longer matches.
    return count_serial_.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool ClassRegistry::select(ClassRecord& record) {
    uint32_t running = count_serial_.load(std::memory_order_relaxed);
    // One atomic exchange tests and marks, so of several threads selecting the same record only
    // one gets true.
    return record.count_serial.exchange(running, std::memory_order_relaxed) != running;
}

bool ClassRegistry::selected(const ClassRecord& record) const {
    return record.count_serial.load(std::memory_order_relaxed) == count_serial_.load(std::memory_order_relaxed);
}

void ClassRegistry::select_all() {
    for_each_record([&](ClassRecord& record) { select(record); });
}

void ClassRegistry::keep_baselines() {
    // Covers unselected records as well, since select() may bring them into the count later. The
    // counters must have been read back beforehand.
    for_each_record([](ClassRecord& record) {
        for (uint32_t m = 0; m < record.method_count(); ++m) record.baseline[m] = record.counters[m];
    });
}

void ClassRegistry::subtract_baselines() {
    // Counts only grow, so the sums read back are never below the
    // baseline; a record made inside the count has a zero baseline.
    for_each_record([&](ClassRecord& record) {
        // Unselected records keep their raw sums.
        if (!selected(record)) return;
        for (uint32_t m = 0; m < record.method_count(); ++m) {
            MethodCounters& now = record.counters[m];
            const MethodCounters& before = record.baseline[m];
            // Overwrites the sum in place: 150 with a baseline of 100 becomes 50. A second pass
            // without a fresh read-back would subtract again.
            now.calls = now.calls >= before.calls ? now.calls - before.calls : 0;
            now.returns = now.returns >= before.returns ? now.returns - before.returns : 0;
        }
    });
}

KeptMemory ClassRegistry::kept_memory() const {
    KeptMemory kept;
    for_each_record([&](const ClassRecord& record) {
        ++kept.classes;
        kept.bytes += record.kept_bytes();
        kept.image_bytes += record.original_image.capacity();
    });
    return kept;
}

}  // namespace vellox_agent
