// Parsing of the agent's option text: comma-separated key=value pairs.
#include "agent_options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace vellox_agent {

namespace {

// The one line that tells a user what the agent understands.
constexpr const char* option_summary =
    "top=N, out=FILE, report=FILE, objects=on|off, arrays=on|off, early=on|off, "
    "include=PATTERNS, exclude=PATTERNS, duration=SECONDS";

// How to quote the options for jcmd, which parses its own arguments.
constexpr const char* jcmd_quoting =
    "jcmd passes on an option without quotes only up to its first '=': put the options in double quotes "
    "inside the shell's quotes, as in jcmd PID JVMTI.agent_load /path/to/libvellox_agent.so "
    "'\"duration=60,top=10\"'";

// A whole number of up to 9 digits, so that it fits a uint32_t.
constexpr size_t max_count_digits = 9;

// Matches the exact lower-case words, so "ON", "true" and an empty value are refused. The flag
// keeps its earlier value on a refusal.
bool parse_switch(std::string_view key, std::string_view value, bool* flag, std::string* error) {
    if (value == "on") {
        *flag = true;
        return true;
    }
    if (value == "off") {
        *flag = false;
        return true;
    }
    *error = "option " + std::string(key) + " must be on or off, not '" + std::string(value) + "'";
    return false;
}

bool parse_count(std::string_view value, const char* what, uint32_t* count, std::string* error) {
    // The copy gives strtoul the terminating null that a string_view into the middle of the option
    // text lacks.
    const std::string digits(value);
    // Checked before the conversion because strtoul itself would take leading blanks and a sign:
    // "-1" and "+5" are refused here. Leading zeros count as digits, so "0000000020" is too long.
    // Zero passes; a caller that cannot use it must refuse it itself.
    bool all_digits = !digits.empty() && digits.size() <= max_count_digits &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
    if (!all_digits) {
        *error = std::string(what) + ", not '" + digits + "'";
        return false;
    }
    *count = uint32_t(std::strtoul(digits.c_str(), nullptr, 10));
    return true;
}

bool parse_file(std::string_view key, std::string_view value, std::string* file, std::string* error) {
    if (value.empty()) {
        *error = "option " + std::string(key) + " needs a file name";
        return false;
    }
    *file = std::string(value);
    return true;
}

bool parse_one(std::string_view item, AgentOptions* options, std::string* error, OptionSource source) {
    // Only the first '=' splits, so a value may hold more of them: "out=a=b.csv" gives the key
    // "out" and the value "a=b.csv".
    size_t equals = item.find('=');
    if (item.empty() || equals == std::string_view::npos) {
        *error = "option '" + std::string(item) + "' is not of the form key=value (" +
                 option_summary + ")";
        // An unquoted "duration=60,top=10" arrives from jcmd as just "duration", which has no '='
        // and so ends up here.
        if (source == OptionSource::attach) *error += "; " + std::string(jcmd_quoting);
        return false;
    }
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    if (key == "top")
        return parse_count(value, "option top needs a whole number of methods", &options->top, error);
    if (key == "duration") {
        if (!parse_count(value, "option duration needs a whole number of seconds", &options->duration, error))
            return false;
        // Zero is the default that means no time limit, so an explicit duration=0 is refused
        // rather than taken as an endless count.
        if (options->duration > 0) return true;
        *error = "option duration needs at least one second";
        return false;
    }
    if (key == "include") {
        // Emptied first, so that a repeated include= replaces the earlier patterns. A comma cannot
        // separate patterns: in "include=a,b" the "b" is an item of its own and is refused for
        // want of '='.
        options->filter.include.clear();
        return parse_class_patterns(key, value, &options->filter.include, error);
    }
    if (key == "exclude") {
        options->filter.exclude.clear();
        return parse_class_patterns(key, value, &options->filter.exclude, error);
    }
    if (key == "objects") return parse_switch(key, value, &options->objects, error);
    if (key == "arrays") return parse_switch(key, value, &options->arrays, error);
    if (key == "early") return parse_switch(key, value, &options->early, error);
    if (key == "out") return parse_file(key, value, &options->out, error);
    if (key == "report") return parse_file(key, value, &options->report, error);
    *error = "unknown option '" + std::string(key) + "' (known: " + option_summary + ")";
    return false;
}

// A file of the options made absolute and opened to append; false with
// the line that says why it cannot be written.
bool check_output_file(const char* key, std::string* file, std::string* error) {
    // Empty means that the option was not given, since parse_file refuses an empty name.
    if (file->empty()) return true;
    std::error_code failure;
    std::filesystem::path full = std::filesystem::absolute(*file, failure);
    // Resolves "." and ".." by text alone, without looking at symbolic links: "/a/b/../c" becomes
    // "/a/c". If no absolute path can be made, the name stays as given and the open below decides.
    if (!failure) *file = full.lexically_normal().string();
    std::FILE* opened = std::fopen(file->c_str(), "a");
    if (!opened) {
        *error = "option " + std::string(key) + ": cannot write " + *file + " (" + std::strerror(errno) + ")";
        return false;
    }
    std::fclose(opened);
    return true;
}

bool parse_text(const char* text, AgentOptions* options, std::string* error, OptionSource source) {
    std::string_view rest(text);
    for (;;) {
        size_t comma = rest.find(',');
        // Without a comma left, substr takes the whole rest. Items apply from left to right, up to
        // the first bad one.
        if (!parse_one(rest.substr(0, comma), options, error, source)) return false;
        if (comma == std::string_view::npos) return true;
        // After a trailing comma the rest is empty, and the next round refuses it as an item:
        // "top=5," is an error.
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

bool parse_agent_options(const char* text, AgentOptions* options, std::string* error, OptionSource source) {
    *options = AgentOptions();
    // Needed before parse_text, which builds a string_view that must not come from null. After a
    // failed parse, the options may hold the values of the items before the bad one.
    if (!text || !*text) return true;
    return parse_text(text, options, error, source);
}

bool check_output_files(AgentOptions* options, std::string* error) {
    // The report file goes first, and a failure there leaves the out file unopened and its name
    // unchanged. When only the out file fails, the report file may already have been created.
    return check_output_file("report", &options->report, error) && check_output_file("out", &options->out, error);
}

}  // namespace vellox_agent
