// Thread scaling: the corpus shared out among N threads, each rewriting its
// own classes; calls share nothing, so the speed-up should follow N.
#ifndef VELLOX_BENCH_THREAD_SCALING_H
#define VELLOX_BENCH_THREAD_SCALING_H

#include <vector>

#include "corpus.h"

namespace bench {

struct ScalingPoint {
    int threads;
    double megabytes_per_second;  // median over the passes
    double speedup;               // over the first count (one thread by default)
    // The memcpy floor on as many threads, each copying its own share: what
    // the machine allows at that count (memory bandwidth, cores left free
    // by other work), against which the speed-up is to be read.
    double floor_megabytes_per_second;
    double floor_speedup;
    // The walk floor likewise: work of the same kind as a rewrite (reading
    // through every class, allocating and releasing a buffer for each), so
    // its speed-up is what this machine gives such work at that count.
    double walk_megabytes_per_second;
    double walk_speedup;
};

std::vector<ScalingPoint> measure_scaling(const Corpus& corpus, const std::vector<int>& thread_counts,
                                          int warmup, int passes);

}  // namespace bench

#endif  // VELLOX_BENCH_THREAD_SCALING_H
