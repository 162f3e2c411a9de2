// vellox_bench: how fast vellox rewrites class files, beside the ASM library
// doing the same transformation, a plain memory copy and a walk that does
// only what any rewrite in one pass must do besides copying; how it
// scales with threads; how its cost grows with the code of a method.
// bench/run-benchmarks.sh builds it in Release and runs it; --help lists the
// options.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "asm_anchor.h"
#include "command_line.h"
#include "corpus.h"
#include "growth_study.h"
#include "memcpy_floor.h"
#include "report.h"
#include "thread_scaling.h"
#include "timing.h"
#include "vellox_passes.h"
#include "walk_floor.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

// A corpus with fewer classes than this simply gives a shorter table.
constexpr int slowest_shown = 5;

// With an empty key the whole first line comes back; otherwise the value of the first line that
// begins with the key. A file that cannot be opened gives no lines, so it ends in the same "?" as
// a key that is not found, and the banner still prints on a machine without /proc.
std::string first_line_of(const fs::path& path, const std::string& key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (key.empty()) return line;
        if (line.rfind(key, 0) == 0) {
            size_t colon = line.find(':');
            // Skips the colon and the one character after it: "model name : X" gives "X". A
            // matching line without a colon is returned whole.
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "?";
}

void print_banner(const Options& options) {
    std::printf("vellox benchmark\n");
    // Fourteen characters hold three load averages of the form "0.52 0.58 0.59" and cut off the
    // process counts that follow them in /proc/loadavg.
    std::printf("   machine: %s, %u cores, load average %s\n", first_line_of("/proc/cpuinfo", "model name").c_str(),
                std::thread::hardware_concurrency(), first_line_of("/proc/loadavg", "").substr(0, 14).c_str());
    std::printf("   build: %s%s\n", VELLOX_BENCH_BUILD_TYPE,
                VELLOX_BENCH_OPTIMISED ? "" : "  -- NOT an optimised build: the figures below mean nothing");
    std::printf("   passes: %d warm-up, %d measured; MB = 10^6 bytes of input\n", options.warmup, options.passes);
    // Standard output is buffered when it goes to a file or pipe; flushing here puts the banner
    // ahead of what load() writes to stderr.
    std::fflush(stdout);
}

// Settles on a root folder from one of three sources, then fills the corpus from it. False means
// that there is nothing to measure, and main then ends with status 1. *root_out is set only once a
// folder has been found.
bool load(const Options& options, const fs::path& jdk, Corpus* corpus, fs::path* root_out) {
    fs::path root;
    if (options.corpus.empty()) {
        // The lack of a JDK is fatal only here, where its own classes are the corpus. With a
        // folder given, the run goes on without one and the sections that need Java report
        // themselves as not measured.
        if (jdk.empty()) {
            std::fprintf(stderr, "vellox_bench: no JDK found (set JAVA_HOME) and no --corpus given\n");
            return false;
        }
        std::fprintf(stderr, "   the JDK's class files (%s), extracted into %s\n", jdk.c_str(), options.cache.c_str());
        root = extract_jdk_classes(jdk, options.cache);
    } else if (fs::is_directory(options.corpus)) {
        // A folder is read where it lies; only the JDK image and jars are unpacked into the cache.
        root = options.corpus;
    } else {
        root = unpack_jar(jdk, options.corpus, options.cache);
    }
    if (root.empty()) {
        std::fprintf(stderr, "vellox_bench: cannot get at the class files\n");
        return false;
    }
    *root_out = root;
    // Two kinds of exclusion are counted apart: files that never enter the corpus because they
    // give no class name, and classes taken out again below because the library stops on them. The
    // class count printed comes after both.
    size_t left_out = 0;
    *corpus = load_corpus(root, list_class_files(root), &left_out);
    corpus->description = options.corpus.empty() ? "the JDK's class files, " + jdk.string() : options.corpus.string();
    std::string fatal_message;
    // Must come before any timing: the measured passes then run only over classes that the library
    // gets through.
    size_t fatal = leave_out_fatal_classes(corpus, &fatal_message);
    std::string left;
    if (left_out) left += ", " + std::to_string(left_out) + " files left out (no class name)";
    if (fatal)
        left += ", " + std::to_string(fatal) + " classes left out (vellox stops with a fatal error, first: \"" +
                fatal_message + "\")";
    std::printf("   corpus: %s: %zu classes, %.1f MB%s\n", corpus->description.c_str(), corpus->classes.size(),
                double(corpus->total_bytes) / 1e6, left.c_str());
    // An empty corpus counts as a failure, since the sections that follow divide by the number of
    // classes and take medians over them.
    return !corpus->classes.empty();
}

// The two rates are medians over the measured passes, whereas growth and last come from the final
// pass alone.
struct VelloxFigures {
    double megabytes_per_second = 0;
    double classes_per_second = 0;
    double growth = 0;  // output over input, of the rewritten classes
    PassResult last;
};

// Rewrites the whole corpus in every pass and prints one row per measured pass. The medians
// returned here are the figures that the summary sets against ASM and the two floors.
VelloxFigures measure_vellox(const Corpus& corpus, const Options& options) {
    print_heading("vellox, one thread",
                  "the whole corpus rewritten pass after pass, all four trackers, system_class 1, "
                  "each new image freed at once");
    // The results of these passes are dropped: they only let caches and the allocator settle, so
    // that the first measured pass is not slower than the rest for reasons of start-up.
    for (int w = 0; w < options.warmup; ++w) {
        show_progress("warm-up passes", w, options.warmup);
        rewrite_classes(corpus);
    }
    end_progress();
    Table table({"pass", "MB/s", "classes/s", "out/in", "rewritten", "unchanged", "passed through"});
    std::vector<double> rates, class_rates;
    VelloxFigures figures;
    for (int p = 1; p <= options.passes; ++p) {
        PassResult r = rewrite_classes(corpus);
        double n = double(r.classes);
        // The rate counts input bytes, not the larger output, as do the floors and the ASM anchor;
        // otherwise the ratios in the summary would not compare like with like. An input of
        // 50,000,000 bytes in 0.25 s is 200 MB/s.
        rates.push_back(megabytes_per_second(double(r.input_bytes), r.seconds));
        class_rates.push_back(n / r.seconds);
        // Both sums cover rewritten classes only, as unchanged ones would pull the ratio towards
        // 1. The lower bound of 1 keeps the division defined when no class was rewritten. Each
        // pass overwrites the value.
        figures.growth = double(r.rewritten_output_bytes) / double(std::max<size_t>(1, r.rewritten_input_bytes));
        // The outcome counters are indexed by the enum's value, and each share is taken of all
        // classes in the pass, not of the bytes.
        table.add({std::to_string(p), fixed(rates.back(), 1), fixed(class_rates.back(), 0), fixed(figures.growth, 4),
                   percent(r.outcomes[int(Outcome::rewritten)] / n), percent(r.outcomes[int(Outcome::unchanged)] / n),
                   percent(r.outcomes[int(Outcome::passed_through)] / n)});
        figures.last = r;
    }
    // A median is used so that one pass disturbed by other work on the machine does not shift the
    // figure, as it would shift a mean.
    figures.megabytes_per_second = median(rates);
    figures.classes_per_second = median(class_rates);
    // The growth shown in this row is that of the last pass, not a median. The empty cells keep
    // the row as wide as the header.
    table.add({"median", fixed(figures.megabytes_per_second, 1), fixed(figures.classes_per_second, 0),
               fixed(figures.growth, 4), "", "", ""});
    table.print();
    std::printf("   rewritten: a new image; unchanged: walked, nothing to insert; passed through: "
                "an interface, left at once\n");
    return figures;
}

// The times returned stay in corpus order, so entry i belongs to corpus.classes[i].
// median_seconds_per_byte depends on that, which is why nothing here may sort them in place.
std::vector<double> measure_per_class(const Corpus& corpus, const Options& options) {
    print_heading("vellox, time per class",
                  ("each class timed on its own, median of " + std::to_string(options.class_repeats) +
                   " timings per class")
                      .c_str());
    std::vector<double> times = time_each_class(corpus, options.class_repeats);
    // Sorts indices instead of times, so that a time can still be traced to its class: times of 3,
    // 9 and 5 us give the order 1, 2, 0.
    std::vector<size_t> order(times.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return times[a] > times[b]; });
    // percentile works on this copy, so whatever it does to the order of its argument cannot
    // disturb the link between times and classes.
    std::vector<double> sorted = times;
    std::printf("   p50 %.2f us   p99 %.2f us   p100 %.2f us\n", percentile(sorted, 0.50) * 1e6,
                percentile(sorted, 0.99) * 1e6, percentile(sorted, 1.0) * 1e6);
    Table table({"slowest classes", "bytes", "us", "MB/s"});
    // The first bound covers a corpus with fewer classes than the table has room for.
    for (size_t k = 0; k < order.size() && k < size_t(slowest_shown); ++k) {
        const ClassImage& c = corpus.classes[order[k]];
        table.add({c.class_name, std::to_string(c.length), fixed(times[order[k]] * 1e6, 1),
                   fixed(megabytes_per_second(c.length, times[order[k]]), 1)});
    }
    table.print();
    return times;
}

// Gives the rate of bare copying over the same bytes and with the same number of passes as the
// rewrite, so that the summary can state vellox's rate as a share of it.
double measure_floor(const Corpus& corpus, const Options& options) {
    print_heading("memcpy floor",
                  "each class copied into a new buffer of twice its size (malloc, memcpy, free), "
                  "as the least any rewrite does");
    for (int w = 0; w < options.warmup; ++w) copy_pass(corpus);
    std::vector<double> rates;
    for (int p = 0; p < options.passes; ++p)
        rates.push_back(megabytes_per_second(double(corpus.total_bytes), copy_pass(corpus)));
    double rate = median(rates);
    // The range beside the median shows how noisy the machine was. It needs at least one measured
    // pass, because the iterator that min_element returns for an empty vector must not be
    // dereferenced.
    std::printf("   median %.1f MB/s (passes from %.1f to %.1f)\n", rate, *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()));
    return rate;
}

// Stands between the copy floor and a real rewrite: the gap between this rate and vellox's is the
// cost of planning, inserting and relocating, while the gap to the copy floor is the cost of
// reading the class.
double measure_walk_floor(const Corpus& corpus, const Options& options) {
    print_heading("walk floor",
                  "each class walked as a rewrite in one pass must walk it, every read checked: the constant "
                  "pool entry by entry, every member and attribute, and in each Code attribute the instructions "
                  "that a rewrite must look at; all bytes copied into a new buffer of twice the size; nothing "
                  "planned, inserted or relocated");
    size_t broken = 0;
    for (int w = 0; w < options.warmup; ++w) walk_pass(corpus, &broken);
    std::vector<double> rates;
    for (int p = 0; p < options.passes; ++p)
        rates.push_back(megabytes_per_second(double(corpus.total_bytes), walk_pass(corpus, &broken)));
    double rate = median(rates);
    // The line is left open, so that the count of broken classes can be added to it when there are
    // any.
    std::printf("   median %.1f MB/s (passes from %.1f to %.1f)", rate, *std::min_element(rates.begin(), rates.end()),
                *std::max_element(rates.begin(), rates.end()));
    if (broken) std::printf("; %zu classes could not be walked to their end", broken);
    std::printf("\n");
    return rate;
}

// Returns the median rate, or -1 when the JVM run did not take place. That is no error for the
// benchmark: the reason is printed, the remaining sections still run, and the summary leaves out
// the ratios that need this rate.
double measure_asm(const Corpus& corpus, const Options& options, const fs::path& jdk) {
    print_heading("ASM anchor",
                  "the same transformation with the ASM library (ClassReader to ClassWriter, frames kept, "
                  "max_stack raised by hand), in one JVM");
    AsmResult r = run_asm_anchor(corpus, jdk, options.cache, options.warmup, options.passes, options.java_options);
    if (!r.ran) {
        std::printf("   not measured: %s\n", r.why_not.c_str());
        return -1;
    }
    std::vector<double> rates;
    // The JVM reports seconds only, so the rate is worked out here from the corpus size used for
    // the other rates. Classes that ASM refused still count in the input bytes.
    for (double s : r.pass_seconds) rates.push_back(megabytes_per_second(double(corpus.total_bytes), s));
    double rate = median(rates);
    std::printf("   %s\n", r.jvm.c_str());
    std::printf("   median %.1f MB/s (passes from %.1f to %.1f); %.0f classes rewritten, %.0f refused by ASM\n", rate,
                *std::min_element(rates.begin(), rates.end()), *std::max_element(rates.begin(), rates.end()),
                r.rewritten, r.failed);
    return rate;
}

// Runs the rewrite and both floors at each thread count. A speed-up that falls short of the thread
// count is the library's doing only as far as the floors do better at the same count.
std::vector<ScalingPoint> measure_threads(const Corpus& corpus, const Options& options) {
    print_heading("thread scaling",
                  "the corpus shared out among N threads (class i to thread i mod N), each thread rewriting "
                  "its own share; the machine may be shared, so the figures can be noisy");
    std::vector<ScalingPoint> points = measure_scaling(corpus, options.thread_counts, 1, options.passes);
    Table table({"threads", "MB/s", "speed-up", "per thread", "floor MB/s", "floor speed-up", "walk MB/s",
                 "walk speed-up", "walk per thread"});
    // The per-thread columns divide the speed-up by the thread count: a speed-up of 6.00 on 8
    // threads gives 0.75, where 1.00 would be perfect scaling.
    for (const ScalingPoint& p : points)
        table.add({std::to_string(p.threads), fixed(p.megabytes_per_second, 1), fixed(p.speedup, 2),
                   fixed(p.speedup / p.threads, 2), fixed(p.floor_megabytes_per_second, 1),
                   fixed(p.floor_speedup, 2), fixed(p.walk_megabytes_per_second, 1), fixed(p.walk_speedup, 2),
                   fixed(p.walk_speedup / p.threads, 2)});
    table.print();
    std::printf("   floor, walk: the memcpy floor and the walk floor on as many threads, each with its own\n"
                "   share: what the machine gives at that count (memory bandwidth and caches, cores that\n"
                "   other work leaves free); the walk reads and allocates as a rewrite does\n");
    return points;
}

// The median over the corpus's classes of each one's time per byte.
double median_seconds_per_byte(const Corpus& corpus, const std::vector<double>& times) {
    // A median of ratios gives each class equal weight, whatever its size. Classes of 100, 1000
    // and 10000 bytes taking 1, 2 and 10 us cost 10, 2 and 1 ns per byte, so the result is 2;
    // total time over total bytes would give about 1.17, ruled by the largest class.
    std::vector<double> per_byte;
    // times must be in corpus order. A class of length 0 is skipped because it has no time per
    // byte.
    for (size_t i = 0; i < times.size(); ++i)
        if (corpus.classes[i].length > 0) per_byte.push_back(times[i] / corpus.classes[i].length);
    // -1 stands for no figure, and every user tests for a value above 0 before comparing with it.
    return per_byte.empty() ? -1 : median(per_byte);
}

// Runs the study, prints its table and tries to draw it. *plot receives the picture's path, or an
// empty path when none was made.
std::vector<GrowthPoint> measure_growth(const Options& options, double corpus_seconds_per_byte, fs::path* plot) {
    print_heading("growth",
                  "one synthetic method per class, all four trackers: time per rewrite against code length, "
                  "for growing branch density, switches that each need new padding, the widening cascade "
                  "(each branch widens only after all behind it have), the cascade beside branches that stay "
                  "just within reach (every widening moves the code by more than they have to spare) and the "
                  "cascade with switches behind it (each widening re-pads one)");
    if (corpus_seconds_per_byte > 0)
        std::printf("   corpus median, each class timed on its own: %.2f ns per byte\n", corpus_seconds_per_byte * 1e9);
    std::vector<GrowthPoint> points = run_growth_study(options.passes);
    print_growth_table(points, corpus_seconds_per_byte);
    *plot = plot_growth(points, options.out);
    // plot_growth writes its data file before it tries gnuplot, so the data can be pointed to even
    // when there is no picture.
    if (plot->empty())
        std::printf("   no plot: gnuplot not found (Debian package gnuplot-nox); data in %s\n",
                    (options.out / "growth.dat").c_str());
    else
        std::printf("   plot: %s\n", plot->c_str());
    return points;
}

// Has the generator write its classes into a folder below the output folder, then times each one.
// An empty result is no failure of the run: why_not then holds the reason, and the summary leaves
// out its hostile rows.
std::vector<HostilePoint> measure_hostile(const Options& options, const fs::path& jdk, double corpus_seconds_per_byte) {
    print_heading("hostile classes",
                  "classes made with ASM (frames computed) whose methods near 64 KB hold thousands of conditional "
                  "branches that no longer reach once the trackers are in, under a StackMapTable: forward and "
                  "backward, to many targets, with one place for a trampoline or places every few hundred bytes, "
                  "places inside exception ranges, tableswitches, uninitialized objects and many locals in the "
                  "targets' frames, and a class of many such methods; each class timed on its own, all four "
                  "trackers, per byte of the class file");
    std::string why_not;
    fs::path java = jdk / "bin/java";
    // An empty string instead of a path tells the study that there is no Java to run the generator
    // with.
    std::vector<HostilePoint> points =
        run_hostile_study(options.passes, fs::exists(java) ? java.string() : std::string(),
                          VELLOX_BENCH_ASM_CLASSPATH, options.out / "hostile", &why_not);
    if (points.empty())
        std::printf("   not measured: %s\n", why_not.c_str());
    else
        print_hostile_table(points, corpus_seconds_per_byte);
    return points;
}

// Both family and length must match exactly; null when the study holds no such point. The pointer
// leads into the vector given, so it lasts only as long as that vector stays unchanged.
const GrowthPoint* find_point(const std::vector<GrowthPoint>& points, const std::string& family, int32_t length) {
    for (const GrowthPoint& p : points)
        if (p.method.family == family && p.method.code_length == length) return &p;
    return nullptr;
}

// Holds whatever the run measured, for the summary. A rate of -1 or an empty vector means that the
// section was turned off or could not run; the vellox figures have no such mark because main
// measures them on every run.
struct Figures {
    VelloxFigures vellox;
    double floor = -1;
    double walk_floor = -1;
    double asm_rate = -1;
    std::vector<ScalingPoint> scaling;
    std::vector<GrowthPoint> growth;
    std::vector<HostilePoint> hostile;
    double corpus_seconds_per_byte = -1;
};

// Works from the figures alone and measures nothing. The ASM and floor rows appear even when they
// say "not measured", while ratios and study rows are dropped if a value they need is absent.
void print_summary(const Figures& f) {
    print_heading("summary", "medians");
    Table table({"figure", "value"});
    table.add({"vellox, 1 thread", fixed(f.vellox.megabytes_per_second, 1) + " MB/s, " +
                                       fixed(f.vellox.classes_per_second, 0) + " classes/s"});
    table.add({"ASM, same transformation", f.asm_rate < 0 ? "not measured" : fixed(f.asm_rate, 1) + " MB/s"});
    table.add({"memcpy floor", f.floor < 0 ? "not measured" : fixed(f.floor, 1) + " MB/s"});
    table.add({"walk floor", f.walk_floor < 0 ? "not measured" : fixed(f.walk_floor, 1) + " MB/s"});
    // A ratio needs a positive divisor, so the -1 of an unmeasured rate drops the row. Rates of
    // 300 and 150 MB/s give 2.00 x.
    if (f.asm_rate > 0)
        table.add({"vellox / ASM", fixed(f.vellox.megabytes_per_second / f.asm_rate, 2) + " x"});
    if (f.floor > 0) table.add({"vellox / floor", percent(f.vellox.megabytes_per_second / f.floor)});
    // The walk floor is measured in the same step as the copy floor, but the ASM share also needs
    // the anchor to have run.
    if (f.walk_floor > 0) {
        table.add({"vellox / walk floor", percent(f.vellox.megabytes_per_second / f.walk_floor)});
        if (f.asm_rate > 0) table.add({"ASM / walk floor", percent(f.asm_rate / f.walk_floor)});
    }
    for (const ScalingPoint& p : f.scaling)
        table.add({std::to_string(p.threads) + " threads",
                   fixed(p.speedup, 2) + " x speed-up; floor " + fixed(p.floor_speedup, 2) + " x, walk " +
                       fixed(p.walk_speedup, 2) + " x"});
    if (f.corpus_seconds_per_byte > 0)
        table.add({"corpus, per class", fixed(f.corpus_seconds_per_byte * 1e9, 2) + " ns/byte (median)"});
    // Must equal the family name in the growth study to the letter: find_point returns null for
    // any other text, and the row then disappears without a message.
    const char* typical = "branch per 12 B";
    const GrowthPoint* small = find_point(f.growth, typical, 1024);
    const GrowthPoint* large = find_point(f.growth, typical, 65535);
    // Setting a short method beside the longest that the class file format allows shows whether
    // cost stays linear: equal figures per byte mean that it does.
    if (small && large)
        table.add({"growth, branch per 12 B", fixed(small->seconds * 1e9 / 1024, 2) + " ns/byte at 1 KB, " +
                                                  fixed(large->seconds * 1e9 / 65535, 2) + " ns/byte at 64 KB"});
    // The cascades are compared by time per byte, so that length alone does not decide: 0.5 ms for
    // 8192 bytes (about 61 ns per byte) beats 2 ms for 65535 bytes (about 31).
    const GrowthPoint* worst = nullptr;
    for (const GrowthPoint& p : f.growth)
        if ((p.method.shape == CodeShape::widening_cascade || p.method.shape == CodeShape::starved_cascade ||
             p.method.shape == CodeShape::switched_cascade) &&
            (!worst || p.seconds / p.method.code_length > worst->seconds / worst->method.code_length))
            worst = &p;
    if (worst)
        table.add({"cascades, most per byte", worst->method.label + ": " + fixed(worst->seconds * 1e3, 2) + " ms for " +
                                                  std::to_string(worst->method.code_length) + " bytes, " +
                                                  std::to_string(worst->method.widenings) + " widenings" +
                                                  (f.corpus_seconds_per_byte > 0
                                                       ? ", " + fixed(worst->seconds / worst->method.code_length /
                                                                          f.corpus_seconds_per_byte, 1) +
                                                             " x the corpus median per byte"
                                                       : "")});
    // The hostile class that costs most per byte, and the longest call on a
    // class of 64 KB or less.
    const HostilePoint* costliest = nullptr;
    // This one goes by total time instead, as the delay that a single class can cause. The two
    // searches may well end at different classes.
    const HostilePoint* longest = nullptr;
    for (const HostilePoint& p : f.hostile) {
        if (!costliest || p.seconds / p.class_bytes > costliest->seconds / costliest->class_bytes) costliest = &p;
        // The size limit keeps out the class made of many large methods, which would otherwise win
        // by its bulk.
        if (p.class_bytes <= 65536 && (!longest || p.seconds > longest->seconds)) longest = &p;
    }
    // Both pointers are null when there are no hostile points, and longest also when every class
    // is above the limit.
    if (costliest)
        table.add({"hostile, most per byte", costliest->label + ": " +
                                                 fixed(costliest->seconds * 1e9 / costliest->class_bytes, 2) +
                                                 " ns/byte" +
                                                 (f.corpus_seconds_per_byte > 0
                                                      ? ", " + fixed(costliest->seconds / costliest->class_bytes /
                                                                         f.corpus_seconds_per_byte, 1) +
                                                            " x the corpus median per byte"
                                                      : "")});
    if (longest)
        table.add({"hostile, longest call <= 64 KB",
                   longest->label + ": " + fixed(longest->seconds * 1e3, 3) + " ms for " +
                       std::to_string(longest->class_bytes) + " bytes"});
    table.print();
}

}  // namespace

// The order matters: the corpus is complete in memory before the first timing, and the per-byte
// median is known before the two studies that print against it. A section that could not be
// measured does not change the exit status.
int main(int argc, char** argv) {
    Options options;
    int status = 0;
    // parse_command_line has already printed the usage; status tells a request for help from a
    // wrong command line.
    if (!parse_command_line(argc, argv, &options, &status)) return status;
    print_banner(options);
    // May come back empty; load() decides whether the run can go on without a JDK.
    fs::path jdk = find_jdk(VELLOX_BENCH_JAVA);
    Corpus corpus;
    fs::path root;
    if (!load(options, jdk, &corpus, &root)) return 1;

    Figures figures;
    figures.vellox = measure_vellox(corpus, options);
    std::vector<double> class_times;
    if (options.per_class) class_times = measure_per_class(corpus, options);
    // The growth study sets its times per byte against the corpus's, from
    // the per-class timings (taken here if they were left out).
    if (options.growth && class_times.empty()) class_times = time_each_class(corpus, options.class_repeats);
    // With both the per-class section and the growth study turned off there are no times, and the
    // figure keeps its -1.
    if (!class_times.empty()) figures.corpus_seconds_per_byte = median_seconds_per_byte(corpus, class_times);
    // One option governs both floors.
    if (options.floor) {
        figures.floor = measure_floor(corpus, options);
        figures.walk_floor = measure_walk_floor(corpus, options);
    }
    if (options.asm_anchor) figures.asm_rate = measure_asm(corpus, options, jdk);
    if (options.scaling) figures.scaling = measure_threads(corpus, options);
    fs::path plot;
    // The hostile classes have no option of their own: they run with the growth study and use the
    // same corpus median.
    if (options.growth) {
        figures.growth = measure_growth(options, figures.corpus_seconds_per_byte, &plot);
        figures.hostile = measure_hostile(options, jdk, figures.corpus_seconds_per_byte);
    }
    print_summary(figures);
    return 0;
}
