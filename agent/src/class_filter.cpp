// Parsing and matching of the class filters.
#include "class_filter.h"

#include <algorithm>

namespace vellox_agent {

namespace {

constexpr char level_separator = '/';

// A class name's own characters: Java identifier characters, with every
// byte of a non-ASCII character (the VM's names are modified UTF-8) taken as
// one; '$' joins nested class names.
bool is_name_character(char c) {
    unsigned char byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '$';
}

// Why a dotted pattern cannot be used, or null when it can.
const char* pattern_problem(std::string_view pattern) {
    if (pattern.empty()) return "an empty pattern";
    if (pattern.front() == '.' || pattern.back() == '.' || pattern.find("..") != std::string_view::npos)
        return "an empty package level";
    if (pattern.find("***") != std::string_view::npos) return "three stars in a row (* or ** are meant)";
    if (pattern.find('/') != std::string_view::npos) return "a '/' (class names are written with dots)";
    for (char c : pattern) {
        if (c != '.' && c != '*' && !is_name_character(c)) return "a character that no class name holds";
    }
    return nullptr;
}

std::string internal_form(std::string_view dotted) {
    std::string internal(dotted);
    for (char& c : internal) {
        if (c == '.') c = level_separator;
    }
    return internal;
}

}  // namespace

bool parse_class_patterns(std::string_view option, std::string_view text,
                          std::vector<std::string>* patterns, std::string* error) {
    for (;;) {
        size_t colon = text.find(':');
        std::string_view pattern = text.substr(0, colon);
        if (const char* problem = pattern_problem(pattern)) {
            *error = "option " + std::string(option) + " has a bad class pattern '" + std::string(pattern) +
                     "': " + problem;
            return false;
        }
        patterns->push_back(internal_form(pattern));
        if (colon == std::string_view::npos) return true;
        text.remove_prefix(colon + 1);
    }
}

// Backtracks over the stars; patterns are a few levels long, and a star
// only tries the positions up to the end of its level (or of the name).
bool matches_class_pattern(std::string_view pattern, std::string_view name) {
    while (!pattern.empty()) {
        if (pattern.front() != '*') {
            if (name.empty() || name.front() != pattern.front()) return false;
            pattern.remove_prefix(1);
            name.remove_prefix(1);
            continue;
        }
        bool across_levels = pattern.size() > 1 && pattern[1] == '*';
        std::string_view rest = pattern.substr(across_levels ? 2 : 1);
        size_t reach = across_levels ? name.size() : std::min(name.find(level_separator), name.size());
        for (size_t taken = 0; taken <= reach; ++taken) {
            if (matches_class_pattern(rest, name.substr(taken))) return true;
        }
        return false;
    }
    return name.empty();
}

bool class_selected(const ClassFilter& filter, std::string_view class_name) {
    auto any_match = [class_name](const std::vector<std::string>& patterns) {
        for (const std::string& pattern : patterns) {
            if (matches_class_pattern(pattern, class_name)) return true;
        }
        return false;
    };
    return (filter.include.empty() || any_match(filter.include)) && !any_match(filter.exclude);
}

}  // namespace vellox_agent
