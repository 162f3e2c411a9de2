// The slow-unit check of fuzz_vellox_slow: a call of vellox on a class of at
// most 64 KB that costs more than its budget is a finding, like a crash.
//
// The call timed is one of a plain copy of the library, built as in a
// release (optimised, without sanitizers or coverage counters, which cost
// the sanitized copy ten to forty times more on the slow shapes), its names
// changed so that it links beside the fuzzed copy (timed_vellox.cpp). The
// time is processor time of the calling thread (time the thread spends
// waiting for a core does not count), and a call over the budget is run
// again and judged by its fastest run, so that a loaded machine does not
// make a unit slow.
#ifndef VELLOX_FUZZ_SLOW_UNITS_H
#define VELLOX_FUZZ_SLOW_UNITS_H

#include <cstddef>
#include <cstdint>

#include "vellox.h"

namespace fuzz {

struct SlowUnitBudget {
    size_t largest_image;  // larger images are not timed
    int64_t budget_ns;     // for every call on a smaller one
    int32_t runs;          // runs of a call over budget, the fastest one judged
};

// The budget, with the default overridden by VELLOX_FUZZ_SLOW_MS when set.
SlowUnitBudget slow_unit_budget_from_environment();

// The plain copy's vellox.
using VelloxFunction = decltype(&vellox);
VelloxFunction timed_vellox();

// Processor time of the calling thread, in nanoseconds.
int64_t thread_cpu_ns();

// Prints the finding and aborts, which makes libFuzzer keep the input.
[[noreturn]] void report_slow_unit(size_t image_length, int64_t fastest_ns, const SlowUnitBudget& budget);

// Runs `call` and, while it stays over the budget, again, up to
// budget.runs times; returns the fastest run's time.
template <typename Call>
int64_t fastest_run_ns(const SlowUnitBudget& budget, Call&& call) {
    int64_t fastest = INT64_MAX;
    for (int32_t run = 0; run < budget.runs && fastest > budget.budget_ns; ++run) {
        int64_t start = thread_cpu_ns();
        call();
        int64_t spent = thread_cpu_ns() - start;
        if (spent < fastest) fastest = spent;
    }
    return fastest;
}

}  // namespace fuzz

#endif  // VELLOX_FUZZ_SLOW_UNITS_H
