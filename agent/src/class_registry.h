// The classes that vellox rewrote, with their method lists and a call and a
// return counter per method, reachable by class number without a lock: the
// counters are bumped on every call of every tracked method in every thread.
#ifndef VELLOX_AGENT_CLASS_REGISTRY_H
#define VELLOX_AGENT_CLASS_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellox_agent {

struct MethodCounters {
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> returns{0};
};

struct ClassRecord {
    ClassRecord(uint32_t number, std::string name, std::vector<std::string> method_names,
                std::vector<std::string> method_descriptors);

    const uint32_t class_number;
    const std::string class_name;
    // Indexed by method number: the position in the class file's methods table.
    const std::vector<std::string> method_names;
    const std::vector<std::string> method_descriptors;
    const std::unique_ptr<MethodCounters[]> counters;

    uint32_t method_count() const { return uint32_t(method_names.size()); }
};

class ClassRegistry {
  public:
    // Class numbers go from 1 up to this many; 0 is never handed out.
    static constexpr uint32_t capacity = (1u << 22) - 1;

    ClassRegistry();
    ~ClassRegistry();
    ClassRegistry(const ClassRegistry&) = delete;
    ClassRegistry& operator=(const ClassRegistry&) = delete;

    // A fresh class number, or 0 once all are taken.
    uint32_t take_class_number();

    // Makes a record reachable by its number. Called before the class it
    // describes is defined, so no tracker call can look for it earlier; the
    // registry owns it from here on.
    void publish(std::unique_ptr<ClassRecord> record);

    ClassRecord* find(uint32_t class_number) const;

    // Every published record, in class-number order.
    std::vector<const ClassRecord*> records() const;

    // The tracker natives. A class or method number without a record is
    // counted apart, so that no call is lost without a trace.
    void count_entry(uint32_t class_number, uint32_t method_number);
    void count_return(uint32_t class_number, uint32_t method_number);
    void count_object() { objects_.fetch_add(1, std::memory_order_relaxed); }
    void count_array() { arrays_.fetch_add(1, std::memory_order_relaxed); }

    uint64_t objects() const { return objects_.load(std::memory_order_relaxed); }
    uint64_t arrays() const { return arrays_.load(std::memory_order_relaxed); }
    uint64_t unattributed() const { return unattributed_.load(std::memory_order_relaxed); }
    uint32_t highest_class_number() const { return next_number_.load() - 1; }

  private:
    // Two levels: a fixed directory of chunks, each chunk allocated on first
    // use; a lookup is two loads and never waits.
    static constexpr uint32_t chunk_bits = 12;
    static constexpr uint32_t chunk_size = 1u << chunk_bits;
    static constexpr uint32_t chunk_count = (capacity + 1) / chunk_size;
    using Chunk = std::atomic<ClassRecord*>[chunk_size];

    MethodCounters* counters_of(uint32_t class_number, uint32_t method_number) const;
    Chunk& chunk_for(uint32_t class_number);

    std::atomic<uint32_t> next_number_{1};
    std::atomic<Chunk*> chunks_[chunk_count] = {};
    std::atomic<uint64_t> objects_{0};
    std::atomic<uint64_t> arrays_{0};
    std::atomic<uint64_t> unattributed_{0};
};

}  // namespace vellox_agent

#endif
