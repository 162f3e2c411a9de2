// A FatalHandler for test programs that must survive the library's fatal
// errors: the handler records the message and leaves the library call with
// longjmp, back to the guarded call that set the trap on this thread.
//
// The library releases the blocks of the call before its handler runs, so
// a call that ends this way leaves nothing allocated; the corpus tests
// expect no such end all the same.
#ifndef VLXCORPUS_FATAL_TRAP_H
#define VLXCORPUS_FATAL_TRAP_H

#include <csetjmp>
#include <string>

#include "vellox.h"

namespace vlxcorpus {

// The handler to pass to the library. Outside a guarded call it lets the
// library abort, as a handler that returns does.
extern "C" void trap_fatal_error(const char* message, const char* file, int32_t line);

// Where the handler jumps to, per thread: set by run_guarded only.
struct FatalTrap {
    std::jmp_buf* jump = nullptr;
    std::string message;  // "<message> [<file>:<line>]" of the last fatal error
};
FatalTrap& this_thread_trap();

// Runs call(); returns true when it returned normally, false when the library
// reported a fatal error, whose text then lands in *fatal_message. The call
// must not own objects with destructors across the library call: longjmp
// does not run them.
template <class Call>
bool run_guarded(Call&& call, std::string* fatal_message) {
    FatalTrap& trap = this_thread_trap();
    std::jmp_buf jump;
    trap.jump = &jump;
    if (setjmp(jump) != 0) {
        trap.jump = nullptr;
        *fatal_message = trap.message;
        return false;
    }
    call();
    trap.jump = nullptr;
    return true;
}

}  // namespace vlxcorpus

#endif  // VLXCORPUS_FATAL_TRAP_H
