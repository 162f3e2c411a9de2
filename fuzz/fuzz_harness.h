// What both fuzz targets share: leaving a call of the library through its
// fatal handler, and counting the blocks a call leaves allocated.
#ifndef VELLOX_FUZZ_HARNESS_H
#define VELLOX_FUZZ_HARNESS_H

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

// Stops the run with a report when a call left more (or fewer) blocks
// allocated than the `handed_back` ones it gave to its caller: none when it
// ended in a fatal error.
void expect_no_leak(const char* call, bool returned, int64_t balance, int64_t handed_back);

// Runs `call` with the allocation counter on. Returns true when it
// returned, false when it ended in a fatal error.
//
// Both ends are checked exactly by the allocator's hooks: a call that
// returned must have freed every block it allocated but the ones it handed
// back to its caller, and a call that ended in a fatal error every block
// (the library releases them before its handler runs, so that a handler
// that leaves by longjmp loses nothing). That check is stricter than
// LeakSanitizer (it also sees blocks that stay reachable) and runs on every
// input, not only where libFuzzer suspects a leak; LeakSanitizer stays on
// as well.
//
// `handed_back` runs only when the call returned; it checks the results and
// says how many blocks the call handed back to its caller.
template <typename Call, typename Results>
bool run_guarded(const char* name, Call&& call, Results&& handed_back) {
    std::jmp_buf escape;
    volatile bool returned = false;
    fatal_escape = &escape;
    start_counting_allocations();
    if (setjmp(escape) == 0) {
        call();
        returned = true;
    }
    int64_t balance = stop_counting_allocations();
    fatal_escape = nullptr;
    expect_no_leak(name, returned, balance, returned ? handed_back() : 0);
    return returned;
}

}  // namespace fuzz

#endif  // VELLOX_FUZZ_HARNESS_H
