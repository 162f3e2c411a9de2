// What both fuzz targets share: leaving a call of the library through its
// fatal handler, and counting the blocks a call leaves allocated.
#ifndef VELLOX_FUZZ_HARNESS_H
#define VELLOX_FUZZ_HARNESS_H

#include <sanitizer/lsan_interface.h>

#include <csetjmp>
#include <cstdint>

namespace fuzz {

// The jump target of the fatal handler. Set by run_guarded for the duration
// of one library call.
extern std::jmp_buf* fatal_escape;

// A FatalHandler that never returns: it jumps back into run_guarded. A fatal
// error is an outcome the library is allowed to reach (an unknown pool tag,
// an invalid opcode, an unknown frame type), so it is not a finding.
void escape_from_fatal(const char* message, const char* file, int32_t line);

// Installs the allocation hooks. Called once from LLVMFuzzerInitialize.
void install_allocation_counter();

// Blocks allocated minus blocks freed while counting is on.
void start_counting_allocations();
int64_t stop_counting_allocations();

// Frees the blocks that the last counted call left allocated when it ended in
// a fatal error (the counter must be stopped).
void release_abandoned_blocks();

// Stops the run with a report when a call that returned left more (or fewer)
// blocks allocated than the `handed_back` ones it gave to its caller.
void expect_no_leak(const char* call, int64_t balance, int64_t handed_back);

// Runs `call` with LeakSanitizer off and the allocation counter on. Returns
// true when it returned, false when it ended in a fatal error.
//
// Why LeakSanitizer is off and blocks are counted instead: a fatal error
// leaves through longjmp, and the blocks the library had allocated for that
// call are lost by design (the library holds no other resource). Those blocks
// must not be reported, and LeakSanitizer cannot tell them apart after the
// fact. Allocations made while it is disabled are never reported, so both
// paths are run disabled; the blocks of a fatal call are freed by the
// harness, which tracked them, so that a long run does not grow. The
// returning paths are checked exactly by the allocator's hooks instead: every block the call allocated must be freed
// but the ones it handed back to its caller. That check is stricter than
// LeakSanitizer (it also sees blocks that stay reachable) and runs on every
// input, not only where libFuzzer suspects a leak.
//
// `handed_back` runs only when the call returned; it checks the results and
// says how many blocks the call handed back to its caller.
template <typename Call, typename Results>
bool run_guarded(const char* name, Call&& call, Results&& handed_back) {
    std::jmp_buf escape;
    volatile bool returned = false;
    fatal_escape = &escape;
    __lsan_disable();
    start_counting_allocations();
    if (setjmp(escape) == 0) {
        call();
        returned = true;
    }
    int64_t balance = stop_counting_allocations();
    if (!returned) release_abandoned_blocks();
    __lsan_enable();
    fatal_escape = nullptr;
    if (returned) expect_no_leak(name, balance, handed_back());
    return returned;
}

}  // namespace fuzz

#endif  // VELLOX_FUZZ_HARNESS_H
