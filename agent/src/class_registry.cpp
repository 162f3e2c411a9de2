// The lock-free class registry: class numbers and the records found by them.
#include "class_registry.h"

namespace vellox_agent {

// The counters are sized from the member method_names, since the parameter names has been moved
// from by then; method_names must therefore stay declared before counters.
ClassRecord::ClassRecord(uint32_t number, std::string name, std::vector<std::string> names,
                         std::vector<std::string> descriptors)
    : class_number(number),
      class_name(std::move(name)),
      method_names(std::move(names)),
      method_descriptors(std::move(descriptors)),
      counters(new MethodCounters[method_names.size()]) {}

// Number 0 means "no class" throughout, so a first number of 0 becomes 1.
ClassRegistry::ClassRegistry(uint32_t first_number)
    : first_number_(first_number == 0 ? 1 : first_number), next_number_(first_number_) {}

// Frees the records that find and records hand out as plain pointers, so no thread may still use
// them.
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
    // Returns 0 once the numbers run out; a caller must treat that as no number.
    if (number > capacity) {
        // Keep the counter from wrapping around to numbers already given out.
        next_number_.store(capacity + 1, std::memory_order_relaxed);
        return 0;
    }
    return number;
}

ClassRegistry::Chunk& ClassRegistry::chunk_for(uint32_t class_number) {
    std::atomic<Chunk*>& slot = chunks_[class_number >> chunk_bits];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk) return *chunk;
    Chunk* fresh = new Chunk[1];
    // Relaxed stores are enough, as no other thread sees the chunk until the exchange below
    // releases it.
    for (auto& record : *fresh) record.store(nullptr, std::memory_order_relaxed);
    if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel))
        return *fresh;
    // Another thread installed its chunk first; chunk now holds that one.
    delete[] fresh;
    return *chunk;
}

// Takes ownership: a record with an unusable number is freed on return. Publish a number only
// once, because the store does not delete an earlier record. Its release order pairs with the
// acquire in find, so a reader sees the record complete.
void ClassRegistry::publish(std::unique_ptr<ClassRecord> record) {
    uint32_t number = record->class_number;
    if (number == 0 || number > capacity) return;
    chunk_for(number)[number & (chunk_size - 1)].store(record.release(),
                                                       std::memory_order_release);
}

ClassRecord* ClassRegistry::find(uint32_t class_number) const {
    if (class_number == 0 || class_number > capacity) return nullptr;
    Chunk* chunk = chunks_[class_number >> chunk_bits].load(std::memory_order_acquire);
    if (!chunk) return nullptr;
    return (*chunk)[class_number & (chunk_size - 1)].load(std::memory_order_acquire);
}

std::vector<const ClassRecord*> ClassRegistry::records() const {
    std::vector<const ClassRecord*> all;
    uint32_t highest = next_number_.load(std::memory_order_relaxed);
    // The capacity check matters because next_number_ can stand past capacity. Numbers taken but
    // not published yet are skipped.
    for (uint32_t number = first_number_; number < highest && number <= capacity; ++number) {
        if (const ClassRecord* record = find(number)) all.push_back(record);
    }
    return all;
}

}  // namespace vellox_agent
