// The classes that vellox rewrote, with their method lists, reachable by
// class number without a lock from every thread that loads classes. The
// counting itself happens in the tracker class's Java arrays; their values
// are copied into the records when a count ends, for the report and the
// table. One registry serves every count in the VM: a class that a later
// count rewrites again keeps its number, its record and its counters, so
// that counting again and again costs no more memory than counting once.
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
    // The counts of the count that reads them: the sums read back, less the
    // baseline, the sums when that count began (counters are never reset:
    // other threads add to them without a lock).
    const std::unique_ptr<MethodCounters[]> counters;
    const std::unique_ptr<MethodCounters[]> baseline;
    // The class file as the agent first saw it, when the agent keeps it:
    // every later count rewrites from it and every restore hands it back,
    // whatever the VM offers then. Set before the record is published.
    std::vector<uint8_t> original_image;
    // Set when the VM refused that file for the class: the agent then goes
    // by what the VM offers, for this class only.
    std::atomic<bool> original_image_refused{false};
    // The serial of the last count that rewrote the class (see
    // ClassRegistry::begin_count).
    std::atomic<uint32_t> count_serial{0};

    uint32_t method_count() const { return uint32_t(method_names.size()); }
    // The memory the record holds, for the agent's own figure.
    size_t kept_bytes() const;
};

// What the registry holds, for the agent's own figure.
struct KeptMemory {
    size_t classes = 0;
    size_t bytes = 0;           // records, method lists, counters and class files
    size_t image_bytes = 0;     // of which the class files
};

class ClassRegistry {
  public:
    // Class numbers go from 1 up to this many; 0 is never handed out.
    static constexpr uint32_t capacity = (1u << 22) - 1;

    // A registry hands out the numbers from first_number up. The agent
    // keeps one for every count, so its numbers start at 1; another first
    // number serves the tests of the registry's edges.
    explicit ClassRegistry(uint32_t first_number = 1);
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

    // The records of the running count, in class-number order: those
    // published or selected since begin_count().
    std::vector<const ClassRecord*> records() const;

    // Starts a new count: no record belongs to it until it is published or
    // selected. Returns the count's serial.
    uint32_t begin_count();
    // Makes a record of an earlier count part of the running one; false
    // when it is already.
    bool select(ClassRecord& record);
    bool selected(const ClassRecord& record) const;
    // Makes every record part of the running count, to read all counters
    // back at once.
    void select_all();

    // The counters read back become every record's baseline; and the
    // baselines taken off the counters read back, for the report.
    void keep_baselines();
    void subtract_baselines();

    KeptMemory kept_memory() const;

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

    template <typename Visit>
    void for_each_record(Visit visit) const;

    const uint32_t first_number_;
    std::atomic<uint32_t> next_number_;
    std::atomic<uint32_t> count_serial_{1};
    std::atomic<Chunk*> chunks_[chunk_count] = {};
    CounterTotals totals_;
    CounterMemory memory_;
};

}  // namespace vellox_agent

#endif
