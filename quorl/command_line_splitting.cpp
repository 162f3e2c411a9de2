#include "command_line_splitting.h"

#include "command_line_quoting.h"

namespace quorl {
namespace {

// A small reader over the line; every step of the splitter says what it reads.
struct LineReader {
  std::string_view line;
  size_t position = 0;

  bool at_end() const { return position >= line.size(); }
  char current() const { return line[position]; }
  void skip_blanks() {
    while (!at_end() && is_command_line_blank(current())) ++position;
  }
  size_t take_backslashes() {
    size_t count = 0;
    while (!at_end() && current() == '\\') {
      ++count;
      ++position;
    }
    return count;
  }
};

// The program name knows no escapes: a quote only opens or closes a quoted
// part, and a backslash is an ordinary character (it separates folders).
SplitArgument read_program_name(LineReader& reader) {
  SplitArgument name;
  bool in_quotes = false;
  while (!reader.at_end()) {
    char c = reader.current();
    if (c == '"') {
      in_quotes = !in_quotes;
      name.quoted = true;
    } else if (!in_quotes && is_command_line_blank(c)) {
      break;
    } else {
      name.text += c;
    }
    ++reader.position;
  }
  return name;
}

SplitArgument read_argument(LineReader& reader) {
  SplitArgument argument;
  bool in_quotes = false;
  while (!reader.at_end()) {
    char c = reader.current();
    if (c == '\\') {
      size_t backslashes = reader.take_backslashes();
      bool quote_follows = !reader.at_end() && reader.current() == '"';
      if (!quote_follows) {
        argument.text.append(backslashes, '\\');
        continue;
      }
      argument.text.append(backslashes / 2, '\\');
      if (backslashes % 2 == 1) {
        argument.text += '"';  // escaped: a literal quote
        ++reader.position;
      }
      // After an even run the quote is left for the next step, where it groups.
      continue;
    }
    if (c == '"') {
      in_quotes = !in_quotes;
      argument.quoted = true;
    } else if (!in_quotes && is_command_line_blank(c)) {
      break;
    } else {
      argument.text += c;
    }
    ++reader.position;
  }
  return argument;
}

}  // namespace

std::vector<SplitArgument> split_command_line(std::string_view line) {
  std::vector<SplitArgument> arguments;
  if (line.empty()) return arguments;
  LineReader reader{line};
  arguments.push_back(read_program_name(reader));
  for (reader.skip_blanks(); !reader.at_end(); reader.skip_blanks()) {
    arguments.push_back(read_argument(reader));
  }
  return arguments;
}

}  // namespace quorl
