/*
 * Lays out report text in two separate streams: tables and headings go to standard output unless a
 * table is given another file, progress goes to standard error. A table is measured in full before
 * its first line is printed, so rows must all be added beforehand. The progress functions share
 * one terminal test, which decides between redrawing a line and logging.
 */
#include "report.h"

#include <algorithm>
#include <unistd.h>

namespace bench {

void Table::print(FILE* out) const {
    std::vector<size_t> widths(headers_.size());
    for (size_t c = 0; c < headers_.size(); ++c) widths[c] = headers_[c].size();
    // Cells beyond the last header are neither measured nor printed; a short row gets blanks.
    for (const auto& row : rows_)
        for (size_t c = 0; c < row.size() && c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    auto line = [&](const std::vector<std::string>& cells) {
        std::string text = " ";
        for (size_t c = 0; c < widths.size(); ++c) {
            std::string cell = c < cells.size() ? cells[c] : "";
            std::string pad(widths[c] - std::min(widths[c], cell.size()), ' ');
            text += c == 0 ? cell + pad : pad + cell;
            text += "  ";
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        std::fprintf(out, "%s\n", text.c_str());
    };
    line(headers_);
    size_t total = 0;
    for (size_t w : widths) total += w + 2;
    // Each column counts its width plus a gap of 2, less the last gap: widths 5 and 8 give 13
    // dashes.
    std::fprintf(out, " %s\n", std::string(total - 2, '-').c_str());
    for (const auto& row : rows_) line(row);
    std::fflush(out);
}

void print_heading(const char* title, const char* what) {
    std::printf("\n== %s\n   %s\n", title, what);
    std::fflush(stdout);
}

std::string fixed(double value, int decimals) {
    if (value < 0) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string percent(double share) { return fixed(100 * share, 1) + " %"; }

namespace {
// Progress overwritten in place only makes sense on a terminal.
bool progress_shown() {
    static const bool shown = isatty(STDERR_FILENO);
    return shown;
}
}  // namespace

void show_progress(const char* part, int done, int total) {
    if (progress_shown()) {
        std::fprintf(stderr, "\r   %s: %d / %d   ", part, done, total);
    } else {
        // In a log, a line now and then.
        int step = total >= 5 ? total / 5 : 1;
        // With total 50 the step is 10, so 10, 20 and so on are logged; the last item is logged
        // whatever the step.
        if (done % step != 0 && done != total) return;
        std::fprintf(stderr, "   %s: %d / %d\n", part, done, total);
    }
    std::fflush(stderr);
}

void end_progress() {
    if (!progress_shown()) return;
    std::fprintf(stderr, "\r%60s\r", "");
    std::fflush(stderr);
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace bench
