// Plain-text tables and headings for the benchmark's report.
#ifndef VELLOX_BENCH_REPORT_H
#define VELLOX_BENCH_REPORT_H

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Columns are right-aligned except the first.
class Table {
  public:
    explicit Table(std::vector<std::string> headers) : headers_(std::move(headers)) {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    void print(FILE* out = stdout) const;

  private:
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> rows_;
};

// "== <title>" and a line on what the part measures.
void print_heading(const char* title, const char* what);

// A number with the given decimals; "-" for a negative value (not measured).
std::string fixed(double value, int decimals);
std::string percent(double share);

// The text in single quotes for the shell.
std::string shell_quoted(const std::string& text);

// Progress of a long part on standard error, overwritten in place.
void show_progress(const char* part, int done, int total);
void end_progress();

}  // namespace bench

#endif  // VELLOX_BENCH_REPORT_H
