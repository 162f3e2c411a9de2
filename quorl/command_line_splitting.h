// Splitting of a raw command line by the rules of the Windows C runtime.
#ifndef QUORL_COMMAND_LINE_SPLITTING_H
#define QUORL_COMMAND_LINE_SPLITTING_H

#include <string>
#include <string_view>
#include <vector>

namespace quorl {

struct SplitArgument {
  std::string text;
  bool quoted = false;  // some part of it stood inside double quotes

  bool operator==(const SplitArgument&) const = default;
};

// An empty line holds no argument; any other line begins with the program
// name (empty when the line begins with white space, as in the C runtime).
std::vector<SplitArgument> split_command_line(std::string_view line);

}  // namespace quorl

#endif  // QUORL_COMMAND_LINE_SPLITTING_H
