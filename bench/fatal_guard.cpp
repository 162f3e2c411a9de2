/*
 * Keeps one guard per thread, so a fatal error jumps back to the guarded call on the thread that
 * raised it.
 */
#include "fatal_guard.h"

namespace bench {

FatalGuard& this_thread_guard() {
    thread_local FatalGuard guard;
    return guard;
}

extern "C" void guard_fatal_error(const char* message, const char* file, int32_t) {
    FatalGuard& guard = this_thread_guard();
    if (!guard.jump) return;  // not guarded: the library aborts
    guard.message = message;
    guard.file = file;
    std::longjmp(*guard.jump, 1);
}

}  // namespace bench
