// The report at VM death and the CSV table.
#include "report.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace vellox_agent {

namespace {

// One method's counts, copied out of its class record so that sums, sorting and printing work on
// the same values. The record is only pointed to and must outlive the row; method_number is the
// index into its counters, method_names and method_descriptors alike.
struct MethodTotal {
    uint64_t calls;
    uint64_t returns;
    const ClassRecord* record;
    uint32_t method_number;
};

// Rows follow the order of registry.records() and, within a class, the method index. Methods with
// zero calls are kept, because the CSV table lists them too.
std::vector<MethodTotal> method_totals(const ClassRegistry& registry) {
    std::vector<MethodTotal> totals;
    for (const ClassRecord* record : registry.records()) {
        for (uint32_t m = 0; m < record->method_count(); ++m) {
            const MethodCounters& counters = record->counters[m];
            totals.push_back({counters.calls, counters.returns, record, m});
        }
    }
    return totals;
}

// "java.lang.String.charAt(I)C": the class as Java writes it, then the method.
std::string method_label(const MethodTotal& total) {
    std::string label = total.record->class_name;
    // Done before the descriptor is appended, so only the class name gets dots: a descriptor such
    // as (Ljava/lang/String;)V keeps its slashes.
    std::replace(label.begin(), label.end(), '/', '.');
    label += '.';
    label += total.record->method_names[total.method_number];
    label += total.record->method_descriptors[total.method_number];
    return label;
}

std::string passed_through_reasons(const RewriteStats& stats) {
    std::string reasons;
    // The cast below needs the PassReason values to run from 0 to pass_reason_count - 1 without
    // gaps, as they also index stats.passed.
    for (int r = 0; r < pass_reason_count; ++r) {
        // Loaded once, so the number tested against zero is the number printed even if another
        // thread adds to it meanwhile.
        uint64_t count = stats.passed[r].load(std::memory_order_relaxed);
        if (count == 0) continue;
        if (!reasons.empty()) reasons += ", ";
        reasons += std::string(describe(PassReason(r))) + " " + with_separators(count);
    }
    return reasons.empty() ? "" : "  (" + reasons + ")";
}

void print_class_lines(std::FILE* out, const RewriteStats& stats, const AgentOptions& options) {
    // The label column is 16 wide and "  not modifiable" fills it exactly; a longer label would
    // push its count out of line. Nothing separates the count from the reason, so each reason
    // brings its own leading spaces.
    auto line = [out](const char* what, uint64_t count, const std::string& why) {
        std::fprintf(out, "  %-16s %13s%s\n", what, with_separators(count).c_str(), why.c_str());
    };
    line("classes seen", stats.seen.load(), "");
    line("  rewritten", stats.rewritten.load(), "");
    line("  unchanged", stats.unchanged.load(), "  (interfaces, nothing to track)");
    line("  passed through", stats.passed_through(), passed_through_reasons(stats));
    line("  failed", stats.failed.load(), stats.failed.load() ? "  (vellox errors, see above)" : "");
    // With a filter set the line appears even at zero, which shows that the filter left no class
    // alone.
    if (!options.filter.empty() || stats.filtered.load())
        line("  filtered", stats.filtered.load(), "  (left alone by include= and exclude=)");
    if (stats.not_modifiable.load())
        line("  not modifiable", stats.not_modifiable.load(), "  (loaded before the agent, not retransformable)");
}

// Methods that returned more often than they were called: a call that began
// in a class's original code and returned through its rewritten code. The
// counters are read returns first, and HotSpot finishes a running call in
// the code it began in, so there it does not happen; the report says so
// wherever it does.
size_t methods_with_unmatched_returns(const std::vector<MethodTotal>& totals) {
    size_t count = 0;
    for (const MethodTotal& total : totals) {
        // Counts methods, not surplus returns: 5 calls with 7 returns adds one.
        if (total.returns > total.calls) ++count;
    }
    return count;
}

// Reorders the caller's rows, and leaves those beyond the printed ones in no particular order.
void print_top_methods(std::FILE* out, std::vector<MethodTotal>& totals, uint32_t top) {
    auto by_calls = [](const MethodTotal& a, const MethodTotal& b) {
        // Ties fall back to class and method number, since partial_sort does not keep the order of
        // equal rows.
        if (a.calls != b.calls) return a.calls > b.calls;
        if (a.record->class_number != b.record->class_number)
            return a.record->class_number < b.record->class_number;
        return a.method_number < b.method_number;
    };
    // Moves the called methods to the front, so uncalled ones are neither sorted nor listed: with
    // top at 20 and 7 methods called, 7 are shown.
    auto called = std::partition(totals.begin(), totals.end(),
                                 [](const MethodTotal& t) { return t.calls > 0; });
    size_t shown = std::min<size_t>(top, size_t(called - totals.begin()));
    if (shown == 0) return;
    // Only the rows to be printed are put in order, which spares a full sort of what may be a very
    // long table.
    std::partial_sort(totals.begin(), totals.begin() + shown, called, by_calls);
    std::fprintf(out, "  top %zu methods by calls:\n", shown);
    std::fprintf(out, "  %15s %15s  %s\n", "calls", "returns", "method");
    for (size_t i = 0; i < shown; ++i) {
        std::fprintf(out, "  %15s %15s  %s\n", with_separators(totals[i].calls).c_str(),
                     with_separators(totals[i].returns).c_str(), method_label(totals[i]).c_str());
    }
}

// Bytes as whole kilobytes, rounded up, with separators.
std::string kilobytes(uint64_t bytes) {
    // 0 bytes give 0 KB, 1 to 1024 give 1 KB, and 1025 give 2 KB.
    return with_separators((bytes + 1023) / 1024) + " KB";
}

// What the counters take: the classes' arrays, which every count keeps, and
// the blocks of the threads that count outside the classes they loaded,
// which go when their threads end.
void print_counter_memory(std::FILE* out, const CounterMemory& memory) {
    // Without class arrays both lines are left out, the one on thread blocks included.
    if (memory.class_bytes == 0) return;
    // The total is rounded on its own, so it can be less than its printed parts: 1 byte in each
    // gives 1 KB in all, beside 1 KB and 1 KB.
    std::fprintf(out, "  %-16s %13s  (classes' arrays %s, running threads' blocks %s)\n", "counter memory",
                 kilobytes(memory.class_bytes + memory.thread_bytes).c_str(), kilobytes(memory.class_bytes).c_str(),
                 kilobytes(memory.thread_bytes).c_str());
    std::fprintf(out, "  %-16s %13s  (%s folded as their threads ended; at most %s at once, %s)\n", "thread blocks",
                 with_separators(memory.blocks_made).c_str(), with_separators(memory.blocks_folded).c_str(),
                 with_separators(memory.peak_blocks).c_str(), kilobytes(memory.peak_thread_bytes).c_str());
}

}  // namespace

std::string with_separators(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: for 1234567
        // before index 1 (6 left) and index 4 (3 left). The test on i keeps 123456 from starting
        // with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        // A quote inside the field is doubled, so a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

void print_report(std::FILE* out, const ClassRegistry& registry, const RewriteStats& stats,
                  const AgentOptions& options, const CountWindow& window) {
    // The method figures below all come from this one copy, so the sums, the unmatched returns and
    // the top list agree with each other.
    std::vector<MethodTotal> totals = method_totals(registry);
    uint64_t calls = 0, returns = 0;
    for (const MethodTotal& total : totals) {
        calls += total.calls;
        returns += total.returns;
    }

    std::fprintf(out, "vellox agent report\n");
    if (window.windowed)
        std::fprintf(out, "  %-16s %11.1f s  (from the %s)\n", "counted for", window.seconds,
                     window.attached ? "attach" : "VM's start");
    print_class_lines(out, stats, options);
    std::fprintf(out, "  %-16s %13s  (returns %s)\n", "tracked calls",
                 with_separators(calls).c_str(), with_separators(returns).c_str());
    if (size_t unmatched = methods_with_unmatched_returns(totals))
        std::fprintf(out, "  returns without a call in %zu methods: calls that were running when their class "
                          "was rewritten\n", unmatched);
    const CounterTotals& other = registry.totals();
    if (options.objects)
        std::fprintf(out, "  %-16s %13s\n", "objects created",
                     with_separators(other.objects).c_str());
    if (options.arrays)
        std::fprintf(out, "  %-16s %13s\n", "arrays created",
                     with_separators(other.arrays).c_str());

    print_counter_memory(out, registry.counter_memory());

    uint64_t vellox_calls = stats.vellox_calls.load();
    double seconds = double(stats.vellox_nanoseconds.load()) / 1e9;
    // The time is summed over threads, so it can exceed the time that passed. 2,000,000 ns over 4
    // calls print as 0.002 s and 500 us a class; with no calls the average is given as 0 rather
    // than divided by zero.
    std::fprintf(out, "  %-16s %11.3f s  (%.0f us a class, over all loading threads)\n",
                 "time in vellox", seconds, vellox_calls ? seconds * 1e6 / double(vellox_calls) : 0.0);
    print_top_methods(out, totals, options.top);
    if (!options.out.empty()) std::fprintf(out, "  full table in %s\n", options.out.c_str());
    std::fflush(out);
}

// An existing file is overwritten, and *error is set only on failure.
bool write_csv(const std::string& path, const ClassRegistry& registry, std::string* error) {
    std::FILE* file = std::fopen(path.c_str(), "w");
    if (!file) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    std::fprintf(file, "class,method,descriptor,calls,returns\n");
    for (const MethodTotal& total : method_totals(registry)) {
        const ClassRecord& record = *total.record;
        // The casts match %llu on platforms where uint64_t is unsigned long.
        std::fprintf(file, "%s,%s,%s,%llu,%llu\n", csv_field(record.class_name).c_str(),
                     csv_field(record.method_names[total.method_number]).c_str(),
                     csv_field(record.method_descriptors[total.method_number]).c_str(),
                     static_cast<unsigned long long>(total.calls),
                     static_cast<unsigned long long>(total.returns));
    }
    // The fprintf results are not looked at one by one: the stream's error flag remembers any
    // failure, and has to be read before fclose ends the stream. Closing writes out what is still
    // buffered, so a full disk may show only there.
    bool written = !std::ferror(file);
    if (std::fclose(file) != 0) written = false;
    if (!written) *error = "cannot write " + path + ": " + std::strerror(errno);
    return written;
}

}  // namespace vellox_agent
