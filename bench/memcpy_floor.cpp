/*
 * One helper does the work for a class; copy_pass times it over the whole corpus, while
 * copy_classes leaves timing to its caller.
 */
#include "memcpy_floor.h"

#include <cstdlib>
#include <cstring>

#include "timing.h"

namespace bench {

namespace {

void copy_one(const Corpus& corpus, const ClassImage& c) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(2 * size_t(c.length)));
    if (!buffer) std::abort();
    std::memcpy(buffer, corpus.image(c), size_t(c.length));
    // Without some use of the buffer, the compiler could drop the allocation and copy as having no
    // effect.
    keep(buffer);
    std::free(buffer);
}

}  // namespace

double copy_pass(const Corpus& corpus) {
    Clock::time_point start = Clock::now();
    for (const ClassImage& c : corpus.classes) copy_one(corpus, c);
    return seconds_since(start);
}

void copy_classes(const Corpus& corpus, const std::vector<size_t>& share) {
    for (size_t index : share) copy_one(corpus, corpus.classes[index]);
}

}  // namespace bench
