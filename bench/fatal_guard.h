// A FatalHandler that lets a program survive the library's fatal errors: the
// handler keeps the message and leaves the library call by longjmp, back to
// the guarded call on the same thread. The library has released the call's
// blocks before the handler runs, so such a call costs no memory; the
// benchmark meets fatal errors only while loading a corpus, the output
// digest on broken inputs.
#ifndef VELLOX_BENCH_FATAL_GUARD_H
#define VELLOX_BENCH_FATAL_GUARD_H

#include <csetjmp>
#include <string>

#include "vellox.h"

namespace bench {

extern "C" void guard_fatal_error(const char* message, const char* file, int32_t line);

struct FatalGuard {
    std::jmp_buf* jump = nullptr;
    std::string message;  // the last fatal message, without its source line
    std::string file;
};
FatalGuard& this_thread_guard();

// Runs call(); false when the library reported a fatal error instead, whose
// message is then in this_thread_guard(). Nothing with a destructor may live
// inside call() across the library call: longjmp skips destructors.
template <class Call>
bool run_guarded(Call&& call) {
    FatalGuard& guard = this_thread_guard();
    std::jmp_buf jump;
    guard.jump = &jump;
    if (setjmp(jump) != 0) {
        guard.jump = nullptr;
        return false;
    }
    call();
    guard.jump = nullptr;
    return true;
}

}  // namespace bench

#endif  // VELLOX_BENCH_FATAL_GUARD_H
