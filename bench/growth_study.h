// The growth study: the time of one rewrite of a synthetic method against
// the method's code length, for growing branch density, for switches that
// each need new padding, and for the widening passes' worst case.
#ifndef VELLOX_BENCH_GROWTH_STUDY_H
#define VELLOX_BENCH_GROWTH_STUDY_H

#include <filesystem>
#include <vector>

#include "synthetic_class.h"

namespace bench {

struct GrowthPoint {
    SyntheticMethod method;
    double seconds;            // one rewrite of the class, median
    int32_t new_code_length;   // of the method in the output (its input length if kept)
    int32_t wide_jumps;        // goto_w and jsr_w in the output
    bool kept_input;           // the library kept the input code (new code too long)
};

std::vector<GrowthPoint> run_growth_study(int passes);

void print_growth_table(const std::vector<GrowthPoint>& points);

// Writes growth.dat, growth.gp and, with gnuplot, growth.png into the folder.
// Returns the plot's path, or empty when there is no gnuplot.
std::filesystem::path plot_growth(const std::vector<GrowthPoint>& points, const std::filesystem::path& folder);

}  // namespace bench

#endif  // VELLOX_BENCH_GROWTH_STUDY_H
