// Catches the library's fatal errors inside a test: a FatalHandler that
// records what it is told and jumps back to the test instead of returning
// (a handler that returns makes the library abort the process).
//
// Nothing that owns memory may live in the frames that the jump leaves: the
// library's frames own only what the library allocated, and the library
// releases that (every block its ClassContext holds) before the handler
// runs.
#ifndef VLXTEST_FATAL_TRAP_H
#define VLXTEST_FATAL_TRAP_H

#include <setjmp.h>
#include <stdint.h>

#include <string>

namespace vlxtest {

struct FatalReport {
    bool raised = false;
    std::string message;
    std::string file;
    int32_t line = 0;
};

namespace detail {
extern jmp_buf trap_target;
extern FatalReport trapped;
}  // namespace detail

// The FatalHandler to pass to the library.
void trap_fatal(const char* message, const char* file, int32_t line);

// Runs `body`; if the library reports a fatal error through trap_fatal
// meanwhile, the rest of the body is left out. Tells what was reported.
template <class Body>
FatalReport catch_fatal(Body&& body) {
    detail::trapped = FatalReport{};
    if (setjmp(detail::trap_target) == 0) body();
    return detail::trapped;
}

// The last path component of a file name, as a check's location names it.
std::string base_name(const std::string& path);

}  // namespace vlxtest

#endif  // VLXTEST_FATAL_TRAP_H
