// The fatal handler's escape and the allocation counter of the fuzz targets.
#include "fuzz_harness.h"

#include <sanitizer/allocator_interface.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

std::jmp_buf* fatal_escape = nullptr;

namespace {

// The hooks run on every thread, and libFuzzer has threads of its own (the
// memory watch among them), so the counter belongs to the thread that runs
// the target.
thread_local bool counting = false;
thread_local int64_t balance = 0;

void count_allocation(const volatile void* block, size_t) {
    if (counting && block) ++balance;
}

void count_release(const volatile void* block) {
    if (counting && block) --balance;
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
    counting = true;
}

int64_t stop_counting_allocations() {
    counting = false;
    return balance;
}

void expect_no_leak(const char* call, bool returned, int64_t blocks, int64_t handed_back) {
    if (blocks == handed_back) return;
    if (returned)
        fprintf(stderr, "==LEAK== %s returned and left %lld block(s) allocated, %lld of them handed back\n",
                call, static_cast<long long>(blocks), static_cast<long long>(handed_back));
    else
        fprintf(stderr, "==LEAK== %s ended in a fatal error and left %lld block(s) allocated\n", call,
                static_cast<long long>(blocks));
    abort();
}

}  // namespace fuzz
