#include "memcpy_floor.h"

#include <cstdlib>
#include <cstring>

#include "timing.h"

namespace bench {

double copy_pass(const Corpus& corpus) {
    Clock::time_point start = Clock::now();
    for (const ClassImage& c : corpus.classes) {
        auto* buffer = static_cast<uint8_t*>(std::malloc(2 * size_t(c.length)));
        if (!buffer) std::abort();
        std::memcpy(buffer, corpus.image(c), size_t(c.length));
        keep(buffer);
        std::free(buffer);
    }
    return seconds_since(start);
}

}  // namespace bench
