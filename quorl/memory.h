// The library's allocations: every block comes from QUORL_MemAlloc, and every
// exhaustion of memory, in C or in C++, ends the process the same way.
#ifndef QUORL_MEMORY_H
#define QUORL_MEMORY_H

#include <cstddef>
#include <string_view>

namespace quorl {

// Writes one line to standard error and ends the process with
// QUORL_STATUS_OUT_OF_MEMORY. requested_size 0 means the size is not known
// (a C++ container ran out).
[[noreturn]] void exit_out_of_memory(std::size_t requested_size);

// A NUL-terminated copy of text in a block from QUORL_MemAlloc.
char* duplicate_text(std::string_view text);

}  // namespace quorl

#endif  // QUORL_MEMORY_H
