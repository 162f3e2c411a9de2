// The floor under any rewrite: each class file copied with memcpy into a
// fresh buffer of twice its size, as vellox allocates its output buffer, and
// the buffer released again.
#ifndef VELLOX_BENCH_MEMCPY_FLOOR_H
#define VELLOX_BENCH_MEMCPY_FLOOR_H

#include <vector>

#include "corpus.h"

namespace bench {

// One pass over the whole corpus; its time in seconds.
double copy_pass(const Corpus& corpus);

// The classes at the given positions, copied the same way (for the threads).
void copy_classes(const Corpus& corpus, const std::vector<size_t>& share);

}  // namespace bench

#endif  // VELLOX_BENCH_MEMCPY_FLOOR_H
