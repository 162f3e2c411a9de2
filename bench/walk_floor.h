// The walk floor: the least that a rewrite in one pass does besides copying.
// Each class is walked as such a rewrite must walk it, every read held
// against the end of the image: the constant pool entry by entry to its end
// (with the position of each entry kept, so that attribute names can be
// looked up), the fields, methods and attributes, and every instruction of
// every Code attribute that a rewrite must look at (returns, array
// creations, branches, switches), found as the library finds them; all its bytes are copied into a new
// buffer of twice its size, and the buffer released again. Nothing is
// planned, inserted, relocated or re-encoded.
#ifndef VELLOX_BENCH_WALK_FLOOR_H
#define VELLOX_BENCH_WALK_FLOOR_H

#include <vector>

#include "corpus.h"

namespace bench {

// One pass over the whole corpus; its time in seconds. *broken counts the
// classes whose walk stopped at a read past the end or a tag it does not know.
double walk_pass(const Corpus& corpus, size_t* broken);

// The classes at the given positions, walked the same way (for the threads;
// each thread keeps its own scratch arrays from one call to the next).
void walk_classes(const Corpus& corpus, const std::vector<size_t>& share);

}  // namespace bench

#endif  // VELLOX_BENCH_WALK_FLOOR_H
