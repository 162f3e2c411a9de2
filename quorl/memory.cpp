#include "memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quorl.h"

namespace quorl {

void exit_out_of_memory(std::size_t requested_size) {
  if (requested_size == 0) {
    std::fprintf(stderr, "quorl: out of memory\n");
  } else {
    std::fprintf(stderr, "quorl: out of memory: %llu bytes cannot be allocated\n",
                 static_cast<unsigned long long>(requested_size));
  }
  std::exit(QUORL_STATUS_OUT_OF_MEMORY);
}

char* duplicate_text(std::string_view text) {
  auto* copy = static_cast<char*>(QUORL_MemAlloc(text.size() + 1));
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

}  // namespace quorl

extern "C" QUORL_API void* QUORL_MemAlloc(size_t size) {
  // malloc(0) may give null without being out of memory; a block of one byte
  // keeps the promise of a usable, non-null result.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) quorl::exit_out_of_memory(size);
  return block;
}
