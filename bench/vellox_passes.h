// The measured work: every class of a corpus rewritten by vellox with all
// four trackers and system_class 1, as an agent would call it while the
// virtual machine loads the class, the new image released right away.
#ifndef VELLOX_BENCH_VELLOX_PASSES_H
#define VELLOX_BENCH_VELLOX_PASSES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corpus.h"
#include "vellox.h"

namespace bench {

// The tracker class and methods named by every call, of the benchmark and
// of the ASM anchor alike.
struct TrackerNames {
    static constexpr const char* class_name = "vellox/bench/Tracker";
    static constexpr const char* class_sig = "Lvellox/bench/Tracker;";
    static constexpr const char* call = "enter";
    static constexpr const char* ret = "leave";
    static constexpr const char* obj_init = "objectInit";
    static constexpr const char* newarray = "newArray";
};

// What became of a class: a new image; no image although the class was
// walked (nothing to insert); no image because the library stopped early
// (an interface). The method-list callback tells the last two apart: it is
// called for every class that is walked.
enum class Outcome : uint8_t { rewritten, unchanged, passed_through };
constexpr int outcome_kinds = 3;

struct PassResult {
    double seconds = 0;
    size_t classes = 0;
    size_t input_bytes = 0;
    size_t rewritten_input_bytes = 0;   // input size of the rewritten classes
    size_t rewritten_output_bytes = 0;  // their new size
    size_t outcomes[outcome_kinds] = {};
};

// One call of vellox on one class; the new image is freed. The class number
// is the class's position in the corpus.
Outcome rewrite_one(const Corpus& corpus, size_t index, int32_t* new_length,
                    FatalHandler fatal_handler = nullptr);

// Leaves out the classes on which vellox stops with a fatal error (broken
// class files in a corpus given on the command line): such a call ends the
// process, so no pass could go over them. Returns how many were left out;
// *first_message is the fatal message of the first.
size_t leave_out_fatal_classes(Corpus* corpus, std::string* first_message);

// The classes at the given positions (all when `share` is null), one after
// another, timed as a whole.
PassResult rewrite_classes(const Corpus& corpus, const std::vector<size_t>* share = nullptr);

// Each class timed on its own, `repeats` times; per class the median, in
// seconds, in corpus order.
std::vector<double> time_each_class(const Corpus& corpus, int repeats);

}  // namespace bench

#endif  // VELLOX_BENCH_VELLOX_PASSES_H
