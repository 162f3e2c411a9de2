#include "thread_scaling.h"

#include <barrier>
#include <thread>

#include "memcpy_floor.h"
#include "report.h"
#include "timing.h"
#include "vellox_passes.h"
#include "walk_floor.h"

namespace bench {

namespace {

// Class i goes to thread i mod n, so that every share holds a like mix of
// small and large classes.
std::vector<std::vector<size_t>> interleaved_shares(size_t classes, int n) {
    std::vector<std::vector<size_t>> shares(static_cast<size_t>(n));
    for (size_t i = 0; i < classes; ++i) shares[i % size_t(n)].push_back(i);
    return shares;
}

// Runs `rounds` passes of work(share) on n threads; the time of each, from
// the common start to the end of the slowest thread.
template <class Work>
std::vector<double> timed_rounds(const Corpus& corpus, int n, int rounds, Work work) {
    std::vector<std::vector<size_t>> shares = interleaved_shares(corpus.classes.size(), n);
    std::barrier<> sync(n + 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                sync.arrive_and_wait();  // start
                work(shares[size_t(t)]);
                sync.arrive_and_wait();  // all done
            }
        });
    }
    std::vector<double> seconds;
    for (int r = 0; r < rounds; ++r) {
        sync.arrive_and_wait();
        Clock::time_point start = Clock::now();
        sync.arrive_and_wait();
        seconds.push_back(seconds_since(start));
    }
    for (std::thread& t : threads) t.join();
    return seconds;
}

}  // namespace

std::vector<ScalingPoint> measure_scaling(const Corpus& corpus, const std::vector<int>& thread_counts,
                                          int warmup, int passes) {
    auto rewrite = [&](const std::vector<size_t>& share) { rewrite_classes(corpus, &share); };
    auto copy = [&](const std::vector<size_t>& share) { copy_classes(corpus, share); };
    auto walk = [&](const std::vector<size_t>& share) { walk_classes(corpus, share); };
    auto rate_of = [&](std::vector<double> seconds, int skipped) {
        seconds.erase(seconds.begin(), seconds.begin() + skipped);
        return megabytes_per_second(double(corpus.total_bytes), median(seconds));
    };
    // A copy pass is short, so it takes more rounds to give a steady median.
    constexpr int floor_rounds_per_pass = 4;
    int floor_warmup = warmup < 2 ? 2 : warmup;
    int floor_passes = floor_rounds_per_pass * passes;
    std::vector<ScalingPoint> points;
    for (size_t k = 0; k < thread_counts.size(); ++k) {
        int n = thread_counts[k];
        show_progress("thread counts", int(k), int(thread_counts.size()));
        double rate = rate_of(timed_rounds(corpus, n, warmup + passes, rewrite), warmup);
        double floor = rate_of(timed_rounds(corpus, n, floor_warmup + floor_passes, copy), floor_warmup);
        double walked = rate_of(timed_rounds(corpus, n, warmup + passes, walk), warmup);
        double first = points.empty() ? rate : points.front().megabytes_per_second;
        double first_floor = points.empty() ? floor : points.front().floor_megabytes_per_second;
        double first_walk = points.empty() ? walked : points.front().walk_megabytes_per_second;
        points.push_back({n, rate, rate / first, floor, floor / first_floor, walked, walked / first_walk});
    }
    end_progress();
    return points;
}

}  // namespace bench
