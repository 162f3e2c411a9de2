#include "leak_check.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#define VLXTEST_WITH_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VLXTEST_WITH_LSAN 1
#endif
#endif

#if defined(VLXTEST_WITH_LSAN)
#include <sanitizer/lsan_interface.h>
#endif

namespace vlxtest {

#if defined(VLXTEST_WITH_LSAN)

namespace {

// The lost block's address, kept in a form that the leak scan does not take
// for a pointer.
volatile uintptr_t hidden_block = 0;
constexpr uintptr_t hiding_mask = ~uintptr_t(0x5a5a5a5a);

__attribute__((noinline)) void lose_a_block() {
    hidden_block = uintptr_t(malloc(24)) ^ hiding_mask;
}

// Overwrites the stack below the caller, where a copy of the lost block's
// address may have stayed.
__attribute__((noinline)) void wipe_stack() {
    char area[4096];
    memset(area, 0, sizeof area);
    // The stores must happen although nothing reads the area.
    __asm__ volatile("" : : "r"(area) : "memory");
}

}  // namespace

bool leak_detection_works() {
    lose_a_block();
    wipe_stack();
    bool found = __lsan_do_recoverable_leak_check() != 0;
    free(reinterpret_cast<void*>(hidden_block ^ hiding_mask));
    hidden_block = 0;
    return found;
}

bool blocks_leaked() { return __lsan_do_recoverable_leak_check() != 0; }

#else

bool leak_detection_works() { return false; }

bool blocks_leaked() { return false; }

#endif

}  // namespace vlxtest
