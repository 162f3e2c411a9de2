// The floor under any rewrite: each class file copied with memcpy into a
// fresh buffer of twice its size, as vellox allocates its output buffer, and
// the buffer released again.
#ifndef VELLOX_BENCH_MEMCPY_FLOOR_H
#define VELLOX_BENCH_MEMCPY_FLOOR_H

#include "corpus.h"

namespace bench {

// One pass over the whole corpus; its time in seconds.
double copy_pass(const Corpus& corpus);

}  // namespace bench

#endif  // VELLOX_BENCH_MEMCPY_FLOOR_H
