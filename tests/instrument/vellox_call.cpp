/*
 * Runs the rewriter once and gathers its outcome in a single result. The call goes through
 * `catch_fatal`, the callback files its method lists in a vector shared by the whole file, and the
 * returned heap block is measured, copied and then freed. Because of that shared vector, calls
 * must not overlap.
 */
#include "vellox_call.h"

#include <stdlib.h>

#include "vellox.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime's allocator interface, whose header GCC does
// not install.
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* block);
#elif defined(_WIN32)
#include <malloc.h>
#endif

namespace vlxtest {

TrackerNames TrackerNames::class_only() {
    TrackerNames names;
    // The signatures keep their defaults; a null name alone marks a tracker as absent.
    names.call_name = names.return_name = names.obj_init_name = names.newarray_name = nullptr;
    return names;
}

int64_t allocated_block_size(const void* block) {
#if defined(__SANITIZE_ADDRESS__)
    return int64_t(__sanitizer_get_allocated_size(block));
#elif defined(_WIN32)
    return int64_t(_msize(const_cast<void*>(block)));
#else
    (void)block;
    return -1;
#endif
}

namespace {

std::vector<MethodList> recorded_lists;

// The callback has no user argument, hence the shared vector. Missing strings become "(null)",
// while the flags tell a null array from a null entry.
void record_method_list(uint32_t class_number, const char* const* names,
                        const char* const* descriptors, uint32_t count) {
    MethodList list;
    list.class_number = class_number;
    list.names_null = names == nullptr;
    list.descriptors_null = descriptors == nullptr;
    list.count = count;
    for (uint32_t i = 0; i < count; ++i) {
        list.names.push_back(names && names[i] ? names[i] : "(null)");
        list.descriptors.push_back(descriptors && descriptors[i] ? descriptors[i] : "(null)");
    }
    recorded_lists.push_back(std::move(list));
}

}  // namespace

RewriteResult rewrite(const uint8_t* image, int32_t length, const RewriteRequest& request) {
    RewriteResult result;
    recorded_lists.clear();
    uint8_t* new_image = reinterpret_cast<uint8_t*>(&result);  // must be overwritten
    int32_t new_length = -1;
    const TrackerNames& t = request.trackers;
    result.fatal = catch_fatal([&] {
        vellox(request.class_number, request.class_name, image, length, request.system_class,
               t.tclass_name, t.tclass_sig, t.call_name, t.call_sig, t.return_name, t.return_sig,
               t.obj_init_name, t.obj_init_sig, t.newarray_name, t.newarray_sig, &new_image,
               &new_length, trap_fatal, record_method_list);
    });
    result.method_lists = std::move(recorded_lists);
    recorded_lists.clear();
    // After a fatal error `new_image` may still hold its starting value, the address of `result`,
    // which must never reach `free`.
    if (result.fatal.raised) return result;
    result.reported_length = new_length;
    if (new_image) {
        result.handed_back = true;
        // The size has to be asked before the block is freed below.
        result.block_size = allocated_block_size(new_image);
        if (new_length > 0) result.image.assign(new_image, new_image + new_length);
        free(new_image);
    }
    return result;
}

RewriteResult rewrite(const Bytes& image, const RewriteRequest& request) {
    return rewrite(image.data(), int32_t(image.size()), request);
}

}  // namespace vlxtest
