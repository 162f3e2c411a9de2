// The benchmark's command line.
#ifndef VELLOX_BENCH_COMMAND_LINE_H
#define VELLOX_BENCH_COMMAND_LINE_H

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Options {
    std::filesystem::path corpus;     // folder or jar; empty: the installed JDK
    std::filesystem::path cache;      // where extracted corpora are kept
    std::filesystem::path out;        // where the growth table and plot go
    int warmup = 2;                   // passes before the measured ones
    int passes = 10;                  // measured passes per figure
    int class_repeats = 5;            // timings per class for the percentiles
    std::vector<int> thread_counts;   // empty: 1, 2, 4, ... and all cores
    bool asm_anchor = true;
    bool floor = true;
    bool per_class = true;
    bool scaling = true;
    bool growth = true;
    std::vector<std::string> java_options;
};

// Parses argv; prints the usage and returns false for --help or a wrong
// command line (*exit_status tells which).
bool parse_command_line(int argc, char** argv, Options* options, int* exit_status);

// 1, 2, 4, ... below the number of cores, then the number of cores.
std::vector<int> default_thread_counts();

}  // namespace bench

#endif  // VELLOX_BENCH_COMMAND_LINE_H
