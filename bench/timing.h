// Clocks and the order statistics that the benchmark reports.
#ifndef VELLOX_BENCH_TIMING_H
#define VELLOX_BENCH_TIMING_H

#include <chrono>
#include <cstdint>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The value below which the given share (0 to 1) of the values lie, by the
// nearest-rank rule; 0 for no values. The vector is sorted in place.
double percentile(std::vector<double>& values, double share);
double median(std::vector<double> values);

// Throughput in MB (10^6 bytes) per second.
inline double megabytes_per_second(double bytes, double seconds) {
    return seconds > 0 ? bytes / seconds / 1e6 : 0;
}

// Keeps the optimiser from dropping work whose result is otherwise unused.
inline void keep(const void* pointer) { asm volatile("" : : "r"(pointer) : "memory"); }

}  // namespace bench

#endif  // VELLOX_BENCH_TIMING_H
