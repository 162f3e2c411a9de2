// Synthetic class files for the growth study: one static method whose code
// has a chosen length and shape, so that the cost of a rewrite can be set
// against the length of the code and the density of its branches.
#ifndef VELLOX_BENCH_SYNTHETIC_CLASS_H
#define VELLOX_BENCH_SYNTHETIC_CLASS_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

enum class CodeShape : uint8_t {
    // Units of branch_every bytes, each starting with a conditional branch
    // to the next unit (a goto when the unit is 3 bytes), filled with plain
    // instructions and, every 256 bytes, an array creation; branch_every 0
    // means no branch at all. Every branch reaches: the widening passes run
    // for long code but change nothing.
    short_branches,
    // Units of 128 bytes, each a return, a tableswitch to the next unit and
    // filler: every return tracker moves the switches behind it by 5 bytes,
    // so each switch needs new padding in turn, and every re-padding starts
    // the widening passes again.
    switches,
    // n gotos at the start whose targets lie so that each must widen only
    // once all behind it have widened, one after another: the worst case of
    // widening passes that start again after every change.
    widening_cascade,
    // The cascade with gotos behind it that stay 0 to 3 bytes within reach
    // and whose spans hold none of the cascade's sites: every widening moves
    // the code by more than they have to spare, though never inside them.
    starved_cascade,
    // The cascade with tableswitches behind its array creation, in front of
    // its targets: every widening moves the first switch behind it to new
    // padding, and the order of the changes is that of the passes.
    switched_cascade,
};

struct SyntheticMethod {
    std::string family;   // the series it belongs to, for the table and the plot
    std::string label;    // family and length
    CodeShape shape;
    int32_t code_length;  // exactly the method's code length
    int32_t branch_every; // short_branches: bytes per unit, 0 for none
    int32_t widenings;    // the cascades: branches that must widen
    int32_t starved = 0;  // starved_cascade: the gotos that stay within reach
};

inline constexpr const char* synthetic_class_name = "vellox/bench/Synthetic";

// The method's code.
std::vector<uint8_t> synthetic_code(const SyntheticMethod& method);

// A class file (version 49, so without stack maps) with that one method.
std::vector<uint8_t> synthetic_class_file(const SyntheticMethod& method);

// The series of the growth study: code lengths from 1 KB to 64 KB with
// growing branch density, the switch series, and the widening cascade for
// every code length at which branches can widen at all.
std::vector<SyntheticMethod> growth_study_methods();

// The code of the first method of a class file, or empty if there is none
// to be found (as a cheap check of what a rewrite made).
std::vector<uint8_t> first_method_code(const uint8_t* image, size_t length);

// The number of goto_w and jsr_w instructions in a method's code.
int32_t count_wide_jumps(const std::vector<uint8_t>& code);

}  // namespace bench

#endif  // VELLOX_BENCH_SYNTHETIC_CLASS_H
