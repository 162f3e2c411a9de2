// Parsing of the agent's option text: comma-separated key=value pairs.
#include "agent_options.h"

#include <cstdlib>
#include <string_view>

namespace vellox_agent {

namespace {

// The one line that tells a user what the agent understands.
constexpr const char* option_summary =
    "top=N, out=FILE, report=FILE, objects=on|off, arrays=on|off, early=on|off, "
    "include=PATTERNS, exclude=PATTERNS, duration=SECONDS";

// A whole number of up to 9 digits, so that it fits a uint32_t.
constexpr size_t max_count_digits = 9;

// On a bad value the flag keeps what it held; "ON" or "true" is refused, as the comparison is
// exact.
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

// The text in what opens the error message, so top=x yields "option top needs a whole number of
// methods, not 'x'". The copy into a string gives strtoul the terminating zero that a string_view
// lacks.
bool parse_count(std::string_view value, const char* what, uint32_t* count, std::string* error) {
    const std::string digits(value);
    // Checked before the conversion because strtoul itself would accept leading blanks or a sign
    // and stop quietly at the first other character. The largest value let through is 999999999.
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

bool parse_one(std::string_view item, AgentOptions* options, std::string* error) {
    // Only the first '=' splits, so out=a=b.csv names the file a=b.csv.
    size_t equals = item.find('=');
    if (item.empty() || equals == std::string_view::npos) {
        *error = "option '" + std::string(item) + "' is not of the form key=value (" +
                 option_summary + ")";
        return false;
    }
    std::string_view key = item.substr(0, equals);
    std::string_view value = item.substr(equals + 1);
    if (key == "top")
        return parse_count(value, "option top needs a whole number of methods", &options->top, error);
    if (key == "duration") {
        if (!parse_count(value, "option duration needs a whole number of seconds", &options->duration, error))
            return false;
        // Zero is refused here because a duration of 0 stands for a count that runs until the VM
        // ends.
        if (options->duration > 0) return true;
        *error = "option duration needs at least one second";
        return false;
    }
    if (key == "include") {
        // parse_class_patterns appends, so without the clear a repeated include= would add to the
        // earlier list; with it the last one wins, as for the other options. An empty include= is
        // an error and cannot be used to reset the list.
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

}  // namespace

// Starts from the defaults, so nothing the caller had set survives. After a failure *options may
// hold the items parsed before the bad one.
bool parse_agent_options(const char* text, AgentOptions* options, std::string* error) {
    *options = AgentOptions();
    if (!text || !*text) return true;
    std::string_view rest(text);
    for (;;) {
        size_t comma = rest.find(',');
        // Without a comma left, substr takes the whole rest. For "top=5,out=a.csv" the first pass
        // parses top=5 and the second out=a.csv. A trailing comma leaves an empty item, which
        // parse_one refuses, and a file name cannot hold a comma.
        if (!parse_one(rest.substr(0, comma), options, error)) return false;
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace vellox_agent
