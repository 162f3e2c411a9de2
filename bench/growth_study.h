// The growth study: the time of one rewrite of a synthetic method against
// the method's code length, for growing branch density, for switches that
// each need new padding, and for the widening passes' worst case.
#ifndef VELLOX_BENCH_GROWTH_STUDY_H
#define VELLOX_BENCH_GROWTH_STUDY_H

#include <filesystem>
#include <string>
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

// The growth table; with a corpus median per byte (> 0), each series' time
// per byte beside it as a ratio.
void print_growth_table(const std::vector<GrowthPoint>& points, double corpus_seconds_per_byte);

// A hostile class of the growth study: methods near 64 KB with thousands of
// far conditional branches under a StackMapTable (see HostileShapes.java).
struct HostilePoint {
    std::string file;
    std::string label;
    int methods;
    int32_t class_bytes;
    int32_t new_class_bytes;  // 0 when the class needed no change
    double seconds;           // one rewrite of the class, median
};

// Writes the hostile classes with java and the benchmark's ASM classes
// into the folder and times each; empty (with the reason in *why_not) when
// there is no java or no ASM.
std::vector<HostilePoint> run_hostile_study(int passes, const std::string& java, const std::string& classpath,
                                            const std::filesystem::path& folder, std::string* why_not);

void print_hostile_table(const std::vector<HostilePoint>& points, double corpus_seconds_per_byte);

// Writes growth.dat, growth.gp and, with gnuplot, growth.png into the folder.
// Returns the plot's path, or empty when there is no gnuplot.
std::filesystem::path plot_growth(const std::vector<GrowthPoint>& points, const std::filesystem::path& folder);

}  // namespace bench

#endif  // VELLOX_BENCH_GROWTH_STUDY_H
