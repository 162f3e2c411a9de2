// Quoting of arguments for a Windows-style raw command line, so that
// QUORL_CmdToArgs (and the Windows C runtime) split the line back into exactly
// these arguments. Header-only: the library uses it for the virtual machine's
// command line on Windows, and the launcher for the raw command line that it
// builds from argv where the system keeps none.
#ifndef QUORL_COMMAND_LINE_QUOTING_H
#define QUORL_COMMAND_LINE_QUOTING_H

#include <string>
#include <string_view>
#include <vector>

namespace quorl {

inline bool is_command_line_blank(char c) { return c == ' ' || c == '\t'; }

inline bool needs_quotes(std::string_view argument) {
  if (argument.empty()) return true;  // only "" stands for an empty argument
  for (char c : argument) {
    if (is_command_line_blank(c) || c == '"') return true;
  }
  return false;
}

// The program name is split without backslash rules: quotes only group, so it
// can hold white space but no double quote. Quotes in it are left out, as the
// splitter would drop them anyway.
inline std::string quote_program_name(std::string_view name) {
  std::string unquoted;
  for (char c : name) {
    if (c != '"') unquoted += c;
  }
  if (!needs_quotes(unquoted)) return unquoted;
  return '"' + unquoted + '"';
}

// Any later argument: inside quotes, backslashes count only when a quote
// follows them, so a run of n backslashes is doubled before a literal quote
// (which gets one more) and before the closing quote, and kept as it is
// everywhere else.
inline std::string quote_argument(std::string_view argument) {
  if (!needs_quotes(argument)) return std::string(argument);
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      quoted.append(2 * backslashes + 1, '\\');
    } else {
      quoted.append(backslashes, '\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(2 * backslashes, '\\');
  quoted += '"';
  return quoted;
}

// The whole line: the program name, then every argument, one blank between.
// An empty list gives an empty line, which holds no argument at all.
inline std::string join_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i == 0) {
      line = quote_program_name(arguments[0]);
    } else {
      line += ' ';
      line += quote_argument(arguments[i]);
    }
  }
  return line;
}

}  // namespace quorl

#endif  // QUORL_COMMAND_LINE_QUOTING_H
