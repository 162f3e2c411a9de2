// The splitter against the rules of the Windows C runtime, and the quoting
// that the launcher and the library use against the splitter.
#include <gtest/gtest.h>

#include "command_line_quoting.h"
#include "command_line_splitting.h"

namespace {

using quorl::SplitArgument;
using quorl::split_command_line;

// The flag records whether grouping quotes took part in the argument. An escaped quote alone does
// not set it: `\"a` is expected as plain `"a`.
SplitArgument plain(std::string text) { return SplitArgument{std::move(text), false}; }
SplitArgument quoted(std::string text) { return SplitArgument{std::move(text), true}; }

struct SplitCase {
  const char* description;
  std::string line;
  // The first entry is the program name, where a backslash never escapes: `"C:\dir\"x` gives
  // `C:\dir\x`. In later arguments, 2n backslashes before a quote give n and the quote groups,
  // while 2n+1 give n and a literal quote, so `\\\"a` gives `\"a`.
  std::vector<SplitArgument> expected;
};

// Raw strings keep the backslashes as the command line holds them.
const SplitCase kSplitCases[] = {
    {"an empty line holds no argument", "", {}},
    {"a program name alone", "tool", {plain("tool")}},
    {"blanks and tabs separate, in runs, also at the end", "tool  a\t\tb \t", {plain("tool"), plain("a"), plain("b")}},
    {"a line that begins with a blank has an empty program name", " a", {plain(""), plain("a")}},
    {"a newline is no separator", "tool a\nb", {plain("tool"), plain("a\nb")}},
    {"quotes group blanks", R"(tool "a b" c)", {plain("tool"), quoted("a b"), plain("c")}},
    {"quotes group a tab", "tool \"a\tb\"", {plain("tool"), quoted("a\tb")}},
    {"empty quotes are an empty argument", R"(tool "" x "")", {plain("tool"), quoted(""), plain("x"), quoted("")}},
    {"quoted parts join the letters around them", R"(tool a"b c"d)", {plain("tool"), quoted("ab cd")}},
    {"every quote toggles, also two in a row", R"(tool "a"" b")", {plain("tool"), quoted("a b")}},
    {"an unterminated quote runs to the end", R"(tool "a b)", {plain("tool"), quoted("a b")}},
    {"one backslash before a quote gives a literal quote", R"(tool \"a)", {plain("tool"), plain(R"("a)")}},
    {"two backslashes before a quote give one, and the quote groups", R"(tool \\"a b")",
     {plain("tool"), quoted(R"(\a b)")}},
    {"three backslashes before a quote give one and a literal quote", R"(tool \\\"a)",
     {plain("tool"), plain(R"(\"a)")}},
    {"four backslashes before a closing quote give two", R"(tool "a\\\\" b)",
     {plain("tool"), quoted(R"(a\\)"), plain("b")}},
    {"backslashes elsewhere are literal", R"(tool a\b\\c C:\dir\)", {plain("tool"), plain(R"(a\b\\c)"), plain(R"(C:\dir\)")}},
    {"a trailing backslash in quotes, doubled before the closing quote", R"(tool "trailing\\")",
     {plain("tool"), quoted(R"(trailing\)")}},
    {"trailing backslashes at the end of the line stay", R"(tool end\\\)", {plain("tool"), plain(R"(end\\\)")}},
    {"literal quotes inside a quoted part", R"(tool "say \"hi\" now")", {plain("tool"), quoted(R"(say "hi" now)")}},
    {"a quoted program name holds blanks and backslashes", R"("C:\Program Files\t.exe" a)",
     {quoted(R"(C:\Program Files\t.exe)"), plain("a")}},
    {"in the program name a backslash does not escape a quote", R"("C:\dir\"x a)", {quoted(R"(C:\dir\x)"), plain("a")}},
    {"in the program name a quote after a backslash still groups", R"(tool\" a)", {quoted(R"(tool\ a)")}},
};

class SplitCommandLine : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommandLine, GivesTheArgumentsOfTheWindowsCRuntime) {
  EXPECT_EQ(split_command_line(GetParam().line), GetParam().expected) << GetParam().line;
}

// Each row becomes a test of its own, numbered from 0 in table order, so one failing row does not
// hide the others. A row inserted in the middle renumbers those behind it.
INSTANTIATE_TEST_SUITE_P(Rules, SplitCommandLine, testing::ValuesIn(kSplitCases));

struct QuoteCase {
  std::string argument;
  std::string quoted;
};

// The exact text, so that arguments that need no quotes stay readable.
const QuoteCase kQuoteCases[] = {
    {"plain", "plain"},
    {R"(C:\dir\file)", R"(C:\dir\file)"},
    {"", R"("")"},
    {"a b", R"("a b")"},
    {"tab\there", "\"tab\there\""},
    {R"(say "hi")", R"("say \"hi\"")"},
    {R"(a b\)", R"("a b\\")"},
    {R"(x\"y)", R"("x\\\"y")"},
    {R"(a\\ b)", R"("a\\ b")"},
};

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
  for (const QuoteCase& c : kQuoteCases) EXPECT_EQ(quorl::quote_argument(c.argument), c.quoted) << c.argument;
}

// The program name needs quoting of its own, because the splitter knows no escape there: a quote
// inside it cannot be written at all and is dropped. For the same reason backslashes are never
// doubled.
TEST(QuoteProgramName, QuotesBlanksAndLeavesQuotesOut) {
  EXPECT_EQ(quorl::quote_program_name(R"(C:\tools\t.exe)"), R"(C:\tools\t.exe)");
  EXPECT_EQ(quorl::quote_program_name("/opt/my tools/t"), R"("/opt/my tools/t")");
  // An empty name must still be written as a pair of quotes, or nothing on the line would stand
  // for it.
  EXPECT_EQ(quorl::quote_program_name(""), R"("")");
  EXPECT_EQ(quorl::quote_program_name(R"(odd"name)"), "oddname");
}

// Whatever the arguments, the splitter gives back what the quoting was given.
const std::vector<std::string> kRoundTripVectors[] = {
    {"tool"},
    {"tool", "a", "b c", ""},
    {"/opt/my tools/bin/tool", "\"", "\\", "\\\\", "a\\", "a\\\\", "\\\"", "a\\\"b", "\"\""},
    {R"(C:\My Tools\bin\)", R"(C:\dir\)", R"("C:\dir with blank\")", "tab\tand blank ", " lead", "-J-Dx=\"1 2\""},
    {"", "", ""},
};

// Drops the quoted flag, which tells how an argument was written rather than what it says: "b c"
// comes back quoted and "a" plain, yet both are the texts that were joined.
std::vector<std::string> texts_of(const std::vector<SplitArgument>& arguments) {
  std::vector<std::string> texts;
  for (const SplitArgument& argument : arguments) texts.push_back(argument.text);
  return texts;
}

// The first string of each vector is split as a program name, so none of those holds a quote;
// `quote_program_name` would drop it and the texts would differ. Later strings may mix quotes,
// backslashes and blanks freely.
TEST(JoinCommandLine, SplitsBackIntoTheSameArguments) {
  for (const std::vector<std::string>& arguments : kRoundTripVectors) {
    std::string line = quorl::join_command_line(arguments);
    EXPECT_EQ(texts_of(split_command_line(line)), arguments) << line;
  }
}

// No arguments and one empty argument must stay distinct: the empty list gives an empty line,
// which splits into nothing, while an empty argument is written as `""`.
TEST(JoinCommandLine, NoArgumentsGiveAnEmptyLine) {
  EXPECT_EQ(quorl::join_command_line({}), "");
  EXPECT_TRUE(split_command_line(quorl::join_command_line({})).empty());
}

}  // namespace
