// The slow-unit check of fuzz_vellox_slow: a call of vellox on a class of at
// most 64 KB that costs more than its budget is a finding, like a crash.
//
// The budget is processor time of the calling thread (time the thread spends
// waiting for a core does not count), and a call over it is repeated and
// judged by its fastest run, so that a loaded machine does not make a unit
// slow. The budget is a generous multiple of what a call costs in this
// sanitized build: the units it catches cost orders of magnitude more.
#ifndef VELLOX_FUZZ_SLOW_UNITS_H
#define VELLOX_FUZZ_SLOW_UNITS_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct SlowUnitBudget {
    size_t largest_image;   // larger images are not timed
    int64_t floor_ns;       // the budget of every image up to floor_bytes
    int64_t floor_bytes;
    int64_t ns_per_byte;    // the budget per byte beyond that
    int32_t runs;           // runs of a call over budget, the fastest one judged
};

// The budget, with the defaults overridden by VELLOX_FUZZ_SLOW_FLOOR_MS and
// VELLOX_FUZZ_SLOW_NS_PER_BYTE when they are set.
SlowUnitBudget slow_unit_budget_from_environment();

int64_t budget_ns(const SlowUnitBudget& budget, size_t image_length);

// Processor time of the calling thread, in nanoseconds.
int64_t thread_cpu_ns();

// Prints the finding and aborts, which makes libFuzzer keep the input.
[[noreturn]] void report_slow_unit(size_t image_length, int64_t fastest_ns, int64_t budget);

// Runs `call` and, while it stays over the budget, again, up to
// budget.runs times; returns the fastest run's time.
template <typename Call>
int64_t fastest_run_ns(const SlowUnitBudget& budget, int64_t limit, Call&& call) {
    int64_t fastest = INT64_MAX;
    for (int32_t run = 0; run < budget.runs && fastest > limit; ++run) {
        int64_t start = thread_cpu_ns();
        call();
        int64_t spent = thread_cpu_ns() - start;
        if (spent < fastest) fastest = spent;
    }
    return fastest;
}

}  // namespace fuzz

#endif  // VELLOX_FUZZ_SLOW_UNITS_H
