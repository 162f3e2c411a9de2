// The include= and exclude= class filters: dotted class-name patterns, as
// users write them ("com.acme.*", "com.acme.**", "*Test"), matched against
// the internal names that the VM hands the agent ("com/acme/Foo").
#ifndef VELLOX_AGENT_CLASS_FILTER_H
#define VELLOX_AGENT_CLASS_FILTER_H

#include <string>
#include <string_view>
#include <vector>

namespace vellox_agent {

// Patterns in internal form: '.' is stored as '/', so that a match needs no
// copy of the class name. In a pattern, "*" stands for any run of characters
// within one package level (no '/'), "**" for any run across levels.
struct ClassFilter {
    std::vector<std::string> include;  // empty: every class is included
    std::vector<std::string> exclude;

    bool empty() const { return include.empty() && exclude.empty(); }
};

// Parses a ':'-separated list of dotted patterns into *patterns (appended,
// in internal form). Returns false and a line naming the bad pattern in
// *error: an empty one, one with an empty package level, a '/', three stars
// in a row, or a character that no class name holds.
bool parse_class_patterns(std::string_view option, std::string_view text,
                          std::vector<std::string>* patterns, std::string* error);

// Whether an internal class name matches one pattern in internal form.
bool matches_class_pattern(std::string_view pattern, std::string_view class_name);

// A class is selected when it matches an include pattern (or there are none)
// and no exclude pattern.
bool class_selected(const ClassFilter& filter, std::string_view class_name);

}  // namespace vellox_agent

#endif
