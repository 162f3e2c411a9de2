// What the agent does with one class that the VM loads: the checks that keep
// a class away from vellox, the call of vellox itself under a fatal-error
// guard, and the method list that becomes the class's record.
#ifndef VELLOX_AGENT_CLASS_REWRITER_H
#define VELLOX_AGENT_CLASS_REWRITER_H

#include <atomic>
#include <cstdint>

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

class ClassRewriter {
  public:
    ClassRewriter(ClassRegistry& registry, const TrackerNames& trackers)
        : registry_(registry), trackers_(trackers) {}

    // Rewrites one class image. class_name may be null (it is then read from
    // the image); boot_class selects vellox's rules for the runtime's own
    // classes. Safe to call from any number of threads at once.
    RewriteResult rewrite(const char* class_name, const uint8_t* image, int32_t length,
                          bool boot_class);

    const RewriteStats& stats() const { return stats_; }

  private:
    RewriteResult pass_through(PassReason reason);

    ClassRegistry& registry_;
    const TrackerNames trackers_;
    RewriteStats stats_;
};

}  // namespace vellox_agent

#endif
