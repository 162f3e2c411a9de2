// The report printed at VM death and the full table written to a CSV file.
#ifndef VELLOX_AGENT_REPORT_H
#define VELLOX_AGENT_REPORT_H

#include <cstdio>
#include <string>

#include "agent_options.h"
#include "class_registry.h"
#include "class_rewriter.h"

namespace vellox_agent {

// How long a count ran, for a count that did not run from the VM's start
// to its end.
struct CountWindow {
    bool windowed = false;  // attached, or ended by duration=
    bool attached = false;
    double seconds = 0;
};

// A few lines: the classes and what became of them, the tracked calls, the
// objects and arrays when those trackers are on, the time spent in vellox,
// and the options.top methods with the most calls.
void print_report(std::FILE* out, const ClassRegistry& registry, const RewriteStats& stats,
                  const AgentOptions& options, const CountWindow& window = {});

// One row per method of every rewritten class: class, method, descriptor,
// calls, returns, under a header row. Returns false and a message in *error
// when the file cannot be written.
bool write_csv(const std::string& path, const ClassRegistry& registry, std::string* error);

// 1234567 as "1,234,567".
std::string with_separators(uint64_t value);

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csv_field(const std::string& text);

}  // namespace vellox_agent

#endif
