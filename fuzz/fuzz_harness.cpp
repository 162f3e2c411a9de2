// The fatal handler's escape and the allocation counter of the fuzz targets.
#include "fuzz_harness.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

std::jmp_buf* fatal_escape = nullptr;

namespace {

// The hooks run on every thread, and libFuzzer has threads of its own (the
// memory watch among them), so the counter and the list of blocks belong to
// the thread that runs the target.
thread_local bool counting = false;
thread_local int64_t balance = 0;

// The blocks allocated during the current call and not freed yet, so that
// the ones a fatal error leaves behind can be freed afterwards: without that
// a long run would grow by every fatal call's blocks until it ran out of
// memory. The library keeps few blocks at a time; a linear list suffices.
// When it overflows, the call's blocks are left to leak.
constexpr size_t tracked_capacity = 4096;
thread_local void* tracked[tracked_capacity];
thread_local size_t tracked_count = 0;
thread_local bool tracking_overflowed = false;

void count_allocation(const volatile void* block, size_t) {
    if (!counting || !block) return;
    ++balance;
    if (tracked_count < tracked_capacity)
        tracked[tracked_count++] = const_cast<void*>(block);
    else
        tracking_overflowed = true;
}

void count_release(const volatile void* block) {
    if (!counting || !block) return;
    --balance;
    for (size_t i = tracked_count; i > 0; --i) {
        if (tracked[i - 1] == block) {
            tracked[i - 1] = tracked[--tracked_count];
            return;
        }
    }
}

}  // namespace

void escape_from_fatal(const char* message, const char* file, int32_t line) {
    (void)message;
    (void)file;
    (void)line;
    if (!fatal_escape) {
        // A fatal error outside run_guarded: nothing to return to.
        fprintf(stderr, "fatal error outside a guarded call: %s [%s:%d]\n", message, file, line);
        abort();
    }
    std::longjmp(*fatal_escape, 1);
}

void install_allocation_counter() {
    if (!__sanitizer_install_malloc_and_free_hooks(count_allocation, count_release)) {
        fprintf(stderr, "cannot install the allocation hooks\n");
        abort();
    }
}

void start_counting_allocations() {
    balance = 0;
    tracked_count = 0;
    tracking_overflowed = false;
    counting = true;
}

void release_abandoned_blocks() {
    if (!tracking_overflowed)
        for (size_t i = 0; i < tracked_count; ++i) free(tracked[i]);
    tracked_count = 0;
}

int64_t stop_counting_allocations() {
    counting = false;
    return balance;
}

void expect_no_leak(const char* call, int64_t blocks, int64_t handed_back) {
    if (blocks == handed_back) return;
    fprintf(stderr, "==LEAK== %s returned and left %lld block(s) allocated, %lld of them handed back\n",
            call, static_cast<long long>(blocks), static_cast<long long>(handed_back));
    abort();
}

}  // namespace fuzz
