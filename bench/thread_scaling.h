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
};

std::vector<ScalingPoint> measure_scaling(const Corpus& corpus, const std::vector<int>& thread_counts,
                                          int warmup, int passes);

}  // namespace bench

#endif  // VELLOX_BENCH_THREAD_SCALING_H
