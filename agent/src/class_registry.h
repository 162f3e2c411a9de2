// The classes that vellox rewrote, with their method lists, reachable by
// class number without a lock from every thread that loads classes. The
// counting itself happens in the tracker class's Java arrays; their values
// are copied into the records at VM death, for the report and the table.
#ifndef VELLOX_AGENT_CLASS_REGISTRY_H
#define VELLOX_AGENT_CLASS_REGISTRY_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vellox_agent {

struct MethodCounters {
    uint64_t calls = 0;
    uint64_t returns = 0;
};

// The counts that belong to no method.
struct CounterTotals {
    uint64_t objects = 0;  // seen by the object-init tracker
    uint64_t arrays = 0;   // seen by the newarray tracker
};

// What the tracker's counters take of the Java heap, in bytes (arrays
// reckoned with 16-byte headers and 4-byte references, as compressed
// references make them), and how many threads have counted in blocks of
// their own.
struct CounterMemory {
    uint64_t class_bytes = 0;        // the classes' arrays and the tables that find them
    uint64_t thread_bytes = 0;       // the blocks of the running threads, and their table
    uint64_t peak_thread_bytes = 0;  // the most that thread_bytes has been
    uint64_t blocks_made = 0;        // one for each thread that counted outside its loaded classes
    uint64_t blocks_folded = 0;      // those of threads that ended, folded into the classes' arrays
    uint64_t peak_blocks = 0;        // the most blocks held at once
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

    // A registry hands out the numbers from first_number up: the registry of
    // a later count starts behind every number that an earlier one gave out,
    // whose rewritten code may still call the tracker with them.
    explicit ClassRegistry(uint32_t first_number = 1);
    ~ClassRegistry();
    ClassRegistry(const ClassRegistry&) = delete;
    ClassRegistry& operator=(const ClassRegistry&) = delete;

    // A fresh class number, or 0 once all are taken (by this registry and
    // those before it).
    uint32_t take_class_number();

    // Makes a record reachable by its number. Called before the class it
    // describes is defined, so no tracker call can look for it earlier; the
    // registry owns it from here on.
    void publish(std::unique_ptr<ClassRecord> record);

    ClassRecord* find(uint32_t class_number) const;

    // Every published record, in class-number order.
    std::vector<const ClassRecord*> records() const;

    // The counts of no method, copied in at VM death with the records' own.
    void set_totals(const CounterTotals& totals) { totals_ = totals; }
    const CounterTotals& totals() const { return totals_; }

    // The counters' memory, copied in with the counts.
    void set_counter_memory(const CounterMemory& memory) { memory_ = memory; }
    const CounterMemory& counter_memory() const { return memory_; }

    uint32_t highest_class_number() const { return next_number_.load() - 1; }
    uint32_t first_class_number() const { return first_number_; }

  private:
    // Two levels: a fixed directory of chunks, each chunk allocated on first
    // use; a lookup is two loads and never waits.
    static constexpr uint32_t chunk_bits = 12;
    static constexpr uint32_t chunk_size = 1u << chunk_bits;
    static constexpr uint32_t chunk_count = (capacity + 1) / chunk_size;
    using Chunk = std::atomic<ClassRecord*>[chunk_size];

    Chunk& chunk_for(uint32_t class_number);

    const uint32_t first_number_;
    std::atomic<uint32_t> next_number_;
    std::atomic<Chunk*> chunks_[chunk_count] = {};
    CounterTotals totals_;
    CounterMemory memory_;
};

}  // namespace vellox_agent

#endif
