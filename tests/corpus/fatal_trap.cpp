#include "fatal_trap.h"

namespace vlxcorpus {

FatalTrap& this_thread_trap() {
    // The runner calls the library from several threads at once; each thread
    // has its own jump target.
    thread_local FatalTrap trap;
    return trap;
}

extern "C" void trap_fatal_error(const char* message, const char* file, int32_t line) {
    FatalTrap& trap = this_thread_trap();
    if (!trap.jump) return;  // not guarded: the library aborts
    trap.message = std::string(message) + " [" + file + ":" + std::to_string(line) + "]";
    std::longjmp(*trap.jump, 1);
}

}  // namespace vlxcorpus
