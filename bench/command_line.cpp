/*
 * Turns argv into an Options struct, starting from the struct's defaults and overwriting settings
 * from left to right, so a later argument can override an earlier one. The loop hands values to
 * small helpers that answer false for a bad value, which lets wrong values be reported in one
 * place. The defaults that depend on the machine, the cache folder and the thread counts, are
 * worked out here and not in the struct.
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

namespace bench {

namespace {

constexpr const char* usage =
    "usage: vellox_bench [options]\n"
    "  --corpus PATH       a folder of class files or a jar (default: the installed JDK's\n"
    "                      runtime image, extracted once with jimage into the cache)\n"
    "  --cache DIR         where extracted corpora are kept (default: bench-cache beside\n"
    "                      the program)\n"
    "  --out DIR           where the growth table and plot go (default: bench-results)\n"
    "  --warmup N          passes before the measured ones (default 2)\n"
    "  --passes N          measured passes per figure (default 10)\n"
    "  --class-repeats N   timings of each class for the percentiles (default 5)\n"
    "  --threads LIST      thread counts, comma-separated (default 1,2,4,... and all cores)\n"
    "  --quick             1 warm-up pass, 3 measured passes, 3 class timings\n"
    "  --skip PARTS        comma-separated: asm, floor (both floors), classes, scaling, growth\n"
    "  --java-option OPT   an option for the JVM that runs the ASM anchor (repeatable)\n";

// Accepts decimal text from minimum to 100000 and refuses trailing characters, as in "12x". strtol
// clamps a number too large for long, so that fails the upper bound as well. *value is written
// only on success, so a refused text leaves the old setting in place.
bool parse_count(const char* text, int* value, int minimum = 1) {
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    if (!end || *end != '\0' || number < minimum || number > 100000) return false;
    *value = int(number);
    return true;
}

// Empty pieces are dropped: "asm,,floor," gives two parts, and an empty text gives none.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// Parts are only ever switched off, so several --skip options add up.
bool skip_parts(const std::string& list, Options* options) {
    for (const std::string& part : split(list)) {
        if (part == "asm") options->asm_anchor = false;
        else if (part == "floor") options->floor = false;
        else if (part == "classes") options->per_class = false;
        else if (part == "scaling") options->scaling = false;
        else if (part == "growth") options->growth = false;
        else return false;
    }
    return true;
}

// Appends in the order given, duplicates included, so a second --threads extends the first.
bool parse_threads(const std::string& list, Options* options) {
    for (const std::string& part : split(list)) {
        int count;
        if (!parse_count(part.c_str(), &count)) return false;
        options->thread_counts.push_back(count);
    }
    return !options->thread_counts.empty();
}

// On Linux /proc/self/exe leads to the running binary, which also works when argv[0] is a bare
// name found through PATH. If that fails, argv[0] is resolved against the current folder.
std::filesystem::path program_folder(const char* argv0) {
    std::error_code error;
    std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", error);
    if (error) self = std::filesystem::absolute(argv0);
    return self.parent_path();
}

}  // namespace

std::vector<int> default_thread_counts() {
    // hardware_concurrency may return 0 when the number is not known.
    int cores = int(std::thread::hardware_concurrency());
    if (cores < 1) cores = 1;
    std::vector<int> counts;
    // Stops strictly below cores, so the core count is added exactly once: 6 cores give 1, 2, 4, 6
    // and 8 cores give 1, 2, 4, 8.
    for (int n = 1; n < cores; n *= 2) counts.push_back(n);
    counts.push_back(cores);
    return counts;
}

// *exit_status is 2 from the start and becomes 0 only for --help. It still holds 2 after a
// successful parse, so read it only when the result is false.
bool parse_command_line(int argc, char** argv, Options* options, int* exit_status) {
    options->cache = program_folder(argv[0]) / "bench-cache";
    options->out = "bench-results";
    *exit_status = 2;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            *exit_status = 0;
            return false;
        } else if (arg == "--quick") {
            options->warmup = 1;
            options->passes = 3;
            options->class_repeats = 3;
            continue;
        }
        if (!value) {
            std::fprintf(stderr, "vellox_bench: %s needs a value\n%s", arg.c_str(), usage);
            return false;
        }
        if (arg == "--corpus") options->corpus = value;
        else if (arg == "--cache") options->cache = value;
        else if (arg == "--out") options->out = value;
        else if (arg == "--warmup") ok = parse_count(value, &options->warmup, 0);
        else if (arg == "--passes") ok = parse_count(value, &options->passes);
        else if (arg == "--class-repeats") ok = parse_count(value, &options->class_repeats);
        else if (arg == "--threads") ok = parse_threads(value, options);
        else if (arg == "--skip") ok = skip_parts(value, options);
        else if (arg == "--java-option") options->java_options.push_back(value);
        else ok = false;
        if (!ok) {
            std::fprintf(stderr, "vellox_bench: wrong argument: %s %s\n%s", arg.c_str(), value, usage);
            return false;
        }
        // Steps over the value just used; --help and --quick take none and leave the loop body
        // earlier.
        ++i;
    }
    // Has to wait until the loop is done: parse_threads appends, so defaults set earlier would mix
    // with the user's counts.
    if (options->thread_counts.empty()) options->thread_counts = default_thread_counts();
    return true;
}

}  // namespace bench
