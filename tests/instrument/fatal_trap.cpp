/*
 * Turns a fatal error into data: trap_fatal stores the report in shared state, then jumps to the
 * setjmp in catch_fatal, which returns the stored report.
 */
#include "fatal_trap.h"

namespace vlxtest {

namespace detail {
jmp_buf trap_target;
FatalReport trapped;
}  // namespace detail

void trap_fatal(const char* message, const char* file, int32_t line) {
    detail::trapped.raised = true;
    // A std::string must not be built from null.
    detail::trapped.message = message ? message : "(null)";
    detail::trapped.file = file ? file : "(null)";
    detail::trapped.line = line;
    longjmp(detail::trap_target, 1);
}

std::string base_name(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace vlxtest
