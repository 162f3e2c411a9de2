// One class through the agent: pre-checks, class number, guarded vellox call.
#include "class_rewriter.h"

#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pool_check.h"
#include "vellox.h"

namespace vellox_agent {

const char* describe(PassReason reason) {
    switch (reason) {
        case PassReason::tracker_class:
            return "tracker class";
        case PassReason::counting_class:
            return "tracker's Unsafe";
        case PassReason::unknown_tag:
            return "unknown constant tags";
        case PassReason::malformed:
            return "malformed";
        case PassReason::out_of_class_numbers:
            return "out of class numbers";
    }
    return "?";
}

uint64_t RewriteStats::passed_through() const {
    uint64_t total = 0;
    for (const auto& count : passed) total += count.load(std::memory_order_relaxed);
    return total;
}

namespace {

// The state of the vellox call running on this thread. vellox's callbacks
// carry no user pointer, so they find it here.
struct PendingRewrite {
    std::jmp_buf escape;
    uint32_t class_number = 0;
    const char* class_name = nullptr;
    bool record_wanted = true;  // false for a class whose record exists
    std::unique_ptr<ClassRecord> record;
};

thread_local PendingRewrite* pending_rewrite = nullptr;

void keep_method_list(uint32_t class_number, const char* const* names,
                      const char* const* descriptors, uint32_t count) {
    PendingRewrite* pending = pending_rewrite;
    if (!pending || class_number != pending->class_number || !pending->record_wanted) return;
    std::vector<std::string> kept_names(count), kept_descriptors(count);
    for (uint32_t i = 0; i < count; ++i) {
        // The texts are only lent until vellox returns.
        kept_names[i] = names[i] ? names[i] : "";
        kept_descriptors[i] = descriptors[i] ? descriptors[i] : "";
    }
    pending->record = std::make_unique<ClassRecord>(
        class_number, pending->class_name ? pending->class_name : "", std::move(kept_names),
        std::move(kept_descriptors));
}

// vellox aborts the process when its handler returns, so the handler leaves
// through the guard of the call in progress: the class is then loaded as it
// was, and the VM lives on. vellox has released what it allocated for the
// call before the handler runs, so the class costs no memory.
void escape_vellox_fatal(const char* message, const char* file, int32_t line) {
    PendingRewrite* pending = pending_rewrite;
    std::fprintf(stderr, "vellox agent: vellox failed on class %s: %s [%s:%d]%s\n",
                 pending && pending->class_name ? pending->class_name : "(unnamed)", message,
                 file, static_cast<int>(line),
                 pending ? "; the class is loaded unchanged" : "; the VM stops");
    std::fflush(stderr);
    if (pending) {
        pending_rewrite = nullptr;
        std::longjmp(pending->escape, 1);
    }
}

// Runs one vellox call with the guard in place. Returns false when vellox
// reported a fatal error. Nothing with a destructor lives between the setjmp
// and the call, so the jump skips no cleanup of ours.
bool call_vellox_guarded(PendingRewrite* pending, const TrackerNames& trackers,
                         const uint8_t* image, int32_t length, int32_t system_class,
                         uint8_t** new_image, int32_t* new_length) {
    *new_image = nullptr;
    *new_length = 0;
    pending_rewrite = pending;
    if (setjmp(pending->escape) != 0) return false;
    vellox(pending->class_number, pending->class_name, image, length, system_class,
           trackers.class_name, trackers.class_signature, trackers.method_entry, "(II)V",
           trackers.method_return, "(II)V", trackers.object_init, "(Ljava/lang/Object;)V",
           trackers.new_array, "(Ljava/lang/Object;)V", new_image, new_length,
           escape_vellox_fatal, keep_method_list);
    pending_rewrite = nullptr;
    return true;
}

PassReason reason_for(PoolVerdict verdict) {
    return verdict == PoolVerdict::unknown_tag ? PassReason::unknown_tag : PassReason::malformed;
}

}  // namespace

RewriteResult ClassRewriter::pass_through(PassReason reason) {
    stats_.passed[int(reason)].fetch_add(1, std::memory_order_relaxed);
    RewriteResult result;
    result.outcome = RewriteOutcome::passed_through;
    result.reason = reason;
    return result;
}

bool ClassRewriter::selected(const char* class_name) const {
    if (filter_.empty() || !class_name) return true;
    if (trackers_.object_init && std::strcmp(class_name, object_class_name) == 0) return true;
    return class_selected(filter_, class_name);
}

bool ClassRewriter::filter_out(const char* class_name) {
    if (selected(class_name)) return false;
    stats_.seen.fetch_add(1, std::memory_order_relaxed);
    stats_.filtered.fetch_add(1, std::memory_order_relaxed);
    return true;
}

RewriteResult ClassRewriter::rewrite(const char* class_name, const uint8_t* image, int32_t length,
                                     bool boot_class, uint32_t known_number) {
    bool again = known_number != 0;
    ClassRecord* known = again ? registry_.find(known_number) : nullptr;
    // Rewritten by this count already, or by an earlier one.
    bool counted = again && (!known || registry_.selected(*known));
    RewriteResult result;
    result.outcome = RewriteOutcome::filtered;
    // A class left alone by the filters costs a name comparison; one without
    // a name from the VM is filtered once its name is read from the image.
    if (!counted && class_name && filter_out(class_name)) return result;
    if (!counted) stats_.seen.fetch_add(1, std::memory_order_relaxed);
    // The VM may offer a class that it redefined as bytes rebuilt from its
    // merged constant pool, which grows at every redefinition; the class
    // file first seen does not.
    if (known && !known->original_image.empty() && !known->original_image_refused.load()) {
        image = known->original_image.data();
        length = int32_t(known->original_image.size());
    }
    PoolVerdict verdict = check_constant_pool(image, length < 0 ? 0 : size_t(length));
    if (verdict != PoolVerdict::accepted) return pass_through(reason_for(verdict));

    // Only a class without a name from the VM pays for reading it; the pool
    // check above keeps vellox_classname off every tag it would stop on.
    std::unique_ptr<char, decltype(&std::free)> name_from_image(nullptr, &std::free);
    if (!class_name) {
        name_from_image.reset(vellox_classname(image, length, escape_vellox_fatal));
        class_name = name_from_image.get();
        if (class_name && !selected(class_name)) {
            stats_.filtered.fetch_add(1, std::memory_order_relaxed);
            return result;
        }
    }
    if (class_name && std::strcmp(class_name, trackers_.class_name) == 0)
        return pass_through(PassReason::tracker_class);
    if (class_name && trackers_.counting_class &&
        std::strcmp(class_name, trackers_.counting_class) == 0)
        return pass_through(PassReason::counting_class);

    uint32_t class_number = again ? known_number : registry_.take_class_number();
    if (class_number == 0) return pass_through(PassReason::out_of_class_numbers);
    result = call_vellox(class_name, image, length, boot_class, class_number, known == nullptr);
    if (result.outcome != RewriteOutcome::rewritten) return result;
    if (!counted) stats_.rewritten.fetch_add(1, std::memory_order_relaxed);
    // Rewritten by an earlier count: its record, its number and its counters
    // serve this count too.
    if (known && !counted) registry_.select(*known);
    return result;
}

// The vellox call itself, timed, and, when a record is wanted (the class
// has none from an earlier rewrite), the class's new record, published.
RewriteResult ClassRewriter::call_vellox(const char* class_name, const uint8_t* image, int32_t length,
                                         bool boot_class, uint32_t class_number, bool record_wanted) {
    PendingRewrite pending;
    pending.class_number = class_number;
    pending.class_name = class_name;
    pending.record_wanted = record_wanted;
    uint8_t* new_image = nullptr;
    int32_t new_length = 0;
    auto start = std::chrono::steady_clock::now();
    bool completed = call_vellox_guarded(&pending, trackers_, image, length, boot_class ? 1 : 0,
                                         &new_image, &new_length);
    auto spent = std::chrono::steady_clock::now() - start;
    stats_.vellox_calls.fetch_add(1, std::memory_order_relaxed);
    stats_.vellox_nanoseconds.fetch_add(
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()),
        std::memory_order_relaxed);

    RewriteResult result;
    if (!completed) {
        stats_.failed.fetch_add(1, std::memory_order_relaxed);
        result.outcome = RewriteOutcome::failed;
        return result;
    }
    if (!new_image) {
        stats_.unchanged.fetch_add(1, std::memory_order_relaxed);
        result.outcome = RewriteOutcome::unchanged;
        return result;
    }
    // The class is not defined yet, so no tracker call can look for its
    // record before this store. A class rewritten again has its record, and
    // vellox gave it the same methods, from the same class file.
    if (pending.record) {
        if (keep_original_images_) pending.record->original_image.assign(image, image + length);
        registry_.publish(std::move(pending.record));
    }
    result.outcome = RewriteOutcome::rewritten;
    result.image = new_image;
    result.length = new_length;
    result.class_number = class_number;
    return result;
}

}  // namespace vellox_agent
