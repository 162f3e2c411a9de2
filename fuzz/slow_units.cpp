// The slow-unit budget and the thread's processor clock (slow_units.h).
#include "slow_units.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace fuzz {

namespace {

// The images the check times: the largest a class loader commonly hands
// over in one piece, and where the budget of a few milliseconds stands.
constexpr size_t largest_timed_image = 64 * 1024;
// Defaults: 20 ms for an image of up to 16 KB, and 1,000 ns per byte
// beyond, 69 ms at 64 KB. A call on the seed corpus costs 6 ms at most in
// this build (about 100 to 400 ns per byte on its largest inputs); the slow
// shapes of today's widening cost 5,000 to 5,000,000 ns per byte.
constexpr int64_t default_floor_ms = 20;
constexpr int64_t default_floor_bytes = 16 * 1024;
constexpr int64_t default_ns_per_byte = 1000;
constexpr int32_t runs_over_budget = 3;
constexpr int64_t ns_per_ms = 1000 * 1000;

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
    budget.floor_ns = from_environment("VELLOX_FUZZ_SLOW_FLOOR_MS", default_floor_ms) * ns_per_ms;
    budget.floor_bytes = default_floor_bytes;
    budget.ns_per_byte = from_environment("VELLOX_FUZZ_SLOW_NS_PER_BYTE", default_ns_per_byte);
    budget.runs = runs_over_budget;
    return budget;
}

int64_t budget_ns(const SlowUnitBudget& budget, size_t image_length) {
    int64_t beyond = int64_t(image_length) - budget.floor_bytes;
    return budget.floor_ns + (beyond > 0 ? beyond * budget.ns_per_byte : 0);
}

int64_t thread_cpu_ns() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return int64_t(now.tv_sec) * 1000 * ns_per_ms + now.tv_nsec;
}

void report_slow_unit(size_t image_length, int64_t fastest_ns, int64_t budget) {
    fprintf(stderr,
            "==SLOW UNIT== vellox took %.1f ms of processor time (the fastest of %d runs) on an image of "
            "%zu bytes (%lld ns per byte); its budget is %.1f ms\n",
            double(fastest_ns) / double(ns_per_ms), runs_over_budget, image_length,
            static_cast<long long>(fastest_ns / int64_t(image_length > 0 ? image_length : 1)),
            double(budget) / double(ns_per_ms));
    abort();
}

}  // namespace fuzz
