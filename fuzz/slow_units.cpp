// The slow-unit budget and the thread's processor clock (slow_units.h).
#include "slow_units.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace fuzz {

namespace {

// The images the check times: the largest a class loader commonly hands
// over in one piece, for which a call is meant to stay within a few
// milliseconds.
constexpr size_t largest_timed_image = 64 * 1024;
// The default budget: twice those few milliseconds. A call of the plain
// copy on the seed corpus costs well under 1 ms; the slow shapes that the
// widening once had cost up to hundreds.
constexpr int64_t default_budget_ms = 10;
constexpr int32_t runs_over_budget = 3;
constexpr int64_t ns_per_ms = 1000 * 1000;
constexpr int64_t ns_per_second = 1000 * ns_per_ms;

// A positive whole number from the environment, or the fallback.
int64_t from_environment(const char* name, int64_t fallback) {
    const char* text = getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (*end != '\0' || value <= 0) {
        fprintf(stderr, "%s must be a positive whole number, not \"%s\"\n", name, text);
        abort();
    }
    return value;
}

}  // namespace

SlowUnitBudget slow_unit_budget_from_environment() {
    SlowUnitBudget budget;
    budget.largest_image = largest_timed_image;
    budget.budget_ns = from_environment("VELLOX_FUZZ_SLOW_MS", default_budget_ms) * ns_per_ms;
    budget.runs = runs_over_budget;
    return budget;
}

int64_t thread_cpu_ns() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * ns_per_second + now.tv_nsec;
}

void report_slow_unit(size_t image_length, int64_t fastest_ns, const SlowUnitBudget& budget) {
    fprintf(stderr,
            "==SLOW UNIT== vellox took %.2f ms of processor time (the fastest of %d runs) on an image of "
            "%zu bytes (%lld ns per byte); the budget is %.2f ms\n",
            double(fastest_ns) / double(ns_per_ms), budget.runs, image_length,
            static_cast<long long>(fastest_ns / int64_t(image_length > 0 ? image_length : 1)),
            double(budget.budget_ns) / double(ns_per_ms));
    abort();
}

}  // namespace fuzz
