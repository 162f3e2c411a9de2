// What the agent does with one class that the VM loads: the checks that keep
// a class away from vellox, the call of vellox itself under a fatal-error
// guard, and the method list that becomes the class's record.
#ifndef VELLOX_AGENT_CLASS_REWRITER_H
#define VELLOX_AGENT_CLASS_REWRITER_H

#include <atomic>
#include <cstdint>

#include "class_filter.h"
#include "class_registry.h"

namespace vellox_agent {

// Why a class was loaded as it was, without a call of vellox.
enum class PassReason {
    tracker_class,
    counting_class,  // what the tracker counts with: rewritten, it would call the tracker
    unknown_tag,
    malformed,
    out_of_class_numbers,
};
constexpr int pass_reason_count = 5;
// A short label for the report.
const char* describe(PassReason reason);

enum class RewriteOutcome {
    rewritten,       // vellox handed back a new image
    unchanged,       // vellox handed back nothing: an interface, or nothing to track
    passed_through,  // kept away from vellox, for a PassReason
    failed,          // vellox reported a fatal error; the class is loaded as it was
    filtered,        // left alone by the include= and exclude= filters
};

struct RewriteResult {
    RewriteOutcome outcome = RewriteOutcome::unchanged;
    PassReason reason = PassReason::tracker_class;  // for passed_through
    uint8_t* image = nullptr;                       // for rewritten: the caller frees it
    int32_t length = 0;
    uint32_t class_number = 0;                      // for rewritten: the number of its record
};

// Counts over all classes, updated from every thread that loads classes.
struct RewriteStats {
    std::atomic<uint64_t> seen{0};
    std::atomic<uint64_t> rewritten{0};
    std::atomic<uint64_t> unchanged{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint64_t> filtered{0};        // left alone by the include= and exclude= filters
    std::atomic<uint64_t> not_modifiable{0};  // loaded before an attach, and not retransformable
    std::atomic<uint64_t> passed[pass_reason_count] = {};
    std::atomic<uint64_t> vellox_calls{0};
    std::atomic<uint64_t> vellox_nanoseconds{0};

    uint64_t passed_through() const;
};

// The tracker class and the names of its static methods; a null tracker
// name leaves that tracker out. Neither the tracker class nor the class it
// counts with is ever rewritten.
struct TrackerNames {
    const char* class_name;
    const char* class_signature;
    const char* counting_class;
    const char* method_entry;
    const char* method_return;
    const char* object_init;
    const char* new_array;
};

// The class whose constructor carries the object-init tracker: rewritten
// when that tracker is named, whatever the filters say.
constexpr const char* object_class_name = "java/lang/Object";

class ClassRewriter {
  public:
    // With keep_original_images, every new record keeps the class file it
    // was made from, for later counts and for the restore.
    ClassRewriter(ClassRegistry& registry, const TrackerNames& trackers, const ClassFilter& filter = {},
                  bool keep_original_images = false)
        : registry_(registry), trackers_(trackers), filter_(filter), keep_original_images_(keep_original_images) {}

    // Rewrites one class image. class_name may be null (it is then read from
    // the image); boot_class selects vellox's rules for the runtime's own
    // classes. A class that was rewritten before and comes again (when it is
    // retransformed) is rewritten under its old number, given as
    // known_number, with no new record, and from the class file its record
    // keeps, if it keeps one, rather than the image the VM offers now. In
    // the count that rewrote it already it is not counted again; a later
    // count counts it as seen and rewritten once, after its filters.
    // Safe to call from any number of threads at once.
    RewriteResult rewrite(const char* class_name, const uint8_t* image, int32_t length,
                          bool boot_class, uint32_t known_number = 0);

    // Whether the filters leave the class alone; such a class is counted as
    // seen and filtered. For the classes that the agent would otherwise
    // retransform, which it thus spares the cost of going through the hook.
    bool filter_out(const char* class_name);

    // A loaded interface, which vellox never changes, counted as seen and
    // unchanged without being sent through the hook.
    void count_interface() {
        stats_.seen.fetch_add(1, std::memory_order_relaxed);
        stats_.unchanged.fetch_add(1, std::memory_order_relaxed);
    }

    // A loaded class that the agent cannot retransform, counted as seen.
    void count_not_modifiable() {
        stats_.seen.fetch_add(1, std::memory_order_relaxed);
        stats_.not_modifiable.fetch_add(1, std::memory_order_relaxed);
    }

    const RewriteStats& stats() const { return stats_; }

  private:
    RewriteResult pass_through(PassReason reason);
    RewriteResult call_vellox(const char* class_name, const uint8_t* image, int32_t length, bool boot_class,
                              uint32_t class_number, bool record_wanted);
    bool selected(const char* class_name) const;

    ClassRegistry& registry_;
    const TrackerNames trackers_;
    const ClassFilter filter_;
    const bool keep_original_images_;
    RewriteStats stats_;
};

}  // namespace vellox_agent

#endif
