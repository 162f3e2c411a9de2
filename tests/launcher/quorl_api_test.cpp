// The five functions of the launcher library, called as a launcher calls them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quorl.h"

namespace {

void set_variable(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
#else
  // The final 1 lets setenv replace a value that is already there; with 0 an inherited JAVA_HOME
  // would stay in force.
  setenv(name, value, 1);
#endif
}

void unset_variable(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");  // an empty value removes the variable on Windows
#else
  unsetenv(name);
#endif
}

struct StandardArgument {
  std::string text;
  bool quoted;
  // EXPECT_EQ on two vectors compares them element by element and needs this operator.
  bool operator==(const StandardArgument&) const = default;
};

// Walks the records up to the terminating one, as a C caller would.
std::vector<StandardArgument> standard_arguments() {
  std::vector<StandardArgument> arguments;
  QUORL_StdArg* records = QUORL_GetStdArgs();
  if (records == nullptr) return arguments;
  // Only a null text ends the walk. An empty argument such as "" still has a text pointer, so it
  // is collected like the others.
  for (QUORL_StdArg* record = records; record->text != nullptr; ++record) {
    arguments.push_back({record->text, record->quoted != 0});
  }
  return arguments;
}

TEST(StandardArguments, HoldTheSplitCommandLineWithATerminatingRecord) {
  // The raw string hands the backslashes over as they stand. In c\"d the backslash makes the quote
  // a plain character, giving c"d unquoted; the two backslashes after e stay two because no quote
  // follows them.
  const char* line = R"(tool.exe "a b" c\"d "" e\\)";
  std::vector<StandardArgument> expected = {
      {"tool.exe", false}, {"a b", true}, {"c\"d", false}, {"", true}, {"e\\\\", false}};
  EXPECT_EQ(QUORL_CmdToArgs(line), 5);
  EXPECT_EQ(QUORL_GetStdArgc(), 5);
  EXPECT_EQ(standard_arguments(), expected);
  // Five arguments fill the records 0 to 4, so index 5 is the terminating record, which the count
  // leaves out.
  EXPECT_EQ(QUORL_GetStdArgs()[5].text, nullptr);
}

TEST(StandardArguments, ANewCommandLineReplacesTheList) {
  QUORL_CmdToArgs("first a b c");
  // The second line is shorter than the first on purpose: records left over from a, b and c would
  // show up in the count or in the walk.
  EXPECT_EQ(QUORL_CmdToArgs("second x"), 2);
  EXPECT_EQ(QUORL_GetStdArgc(), 2);
  std::vector<StandardArgument> expected = {{"second", false}, {"x", false}};
  EXPECT_EQ(standard_arguments(), expected);
}

TEST(StandardArguments, AnEmptyOrMissingLineHoldsNone) {
  // The cast gives the null entry the same type as the literal; a bare nullptr would leave the
  // list without a common element type.
  for (const char* line : {"", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(QUORL_CmdToArgs(line), 0);
    EXPECT_EQ(QUORL_GetStdArgc(), 0);
    ASSERT_NE(QUORL_GetStdArgs(), nullptr);
    EXPECT_EQ(QUORL_GetStdArgs()[0].text, nullptr);
  }
}

TEST(MemAlloc, GivesAUsableBlockEvenForZeroBytes) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}}) {
    auto* block = static_cast<unsigned char*>(QUORL_MemAlloc(size));
    ASSERT_NE(block, nullptr);
    // Writing all the requested bytes checks the size of the block. For size 0 nothing is written,
    // so there only the non-null pointer counts.
    std::memset(block, 0xA5, size);
    // The caller owns the block and releases it with std::free, so the library has to allocate
    // from a matching heap.
    std::free(block);
  }
}

TEST(MemAllocDeathTest, EndsTheProcessWithAMessageWhenMemoryIsExhausted) {
  // Digits and words only: the regular expressions of the death test differ between systems.
  std::string message = "quorl: out of memory: " + std::to_string(SIZE_MAX) + " bytes cannot be allocated";
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test program, and
  // matches the message against the child's standard error.
  EXPECT_EXIT(QUORL_MemAlloc(SIZE_MAX), testing::ExitedWithCode(QUORL_STATUS_OUT_OF_MEMORY), message);
}

// A vector of count 0 is a single null entry. Without a virtual machine the
// library lists what it got, says why it cannot go on, and gives its status.
TEST(Launch, ListsAnEmptyVectorAndReportsAMissingVm) {
  set_variable("_JAVA_LAUNCHER_DEBUG", "1");
  // A JAVA_HOME without a virtual machine is reported rather than passed over, so the outcome does
  // not depend on a Java installed on the machine.
  set_variable("JAVA_HOME", "no-such-jdk");
  char* vector[] = {nullptr};
  const char* const builtin[] = {"-J-ms8m", "tool.Main"};
  const char* const class_path[] = {"/classes"};

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int status = QUORL_Launch(0, vector, 2, builtin, 1, class_path, "9.9.9_9-b9", "9.9", nullptr, "tester", 1, 0, 1, 7);
  std::string output = testing::internal::GetCapturedStdout();
  std::string errors = testing::internal::GetCapturedStderr();
  unset_variable("_JAVA_LAUNCHER_DEBUG");
  unset_variable("JAVA_HOME");

  EXPECT_EQ(status, QUORL_STATUS_NO_VM);
  EXPECT_EQ(output,
            "QUORL_Launch arguments:\n"
            "  argc = 0\n"
            "  argv[0] = NULL\n"
            "  builtin_argc = 2\n"
            "  builtin_argv[0] = \"-J-ms8m\"\n"
            "  builtin_argv[1] = \"tool.Main\"\n"
            "  class_path_count = 1\n"
            "  class_path[0] = \"/classes\"\n"
            "  full_version = \"9.9.9_9-b9\"\n"
            "  short_version = \"9.9\"\n"
            "  program_name = NULL\n"
            "  launcher_name = \"tester\"\n"
            "  flag_1 = 1\n"
            "  flag_2 = 0\n"
            "  flag_3 = 1\n"
            "  last_value = 7\n");
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix.
  EXPECT_EQ(errors.rfind("tester: cannot start the Java virtual machine: JAVA_HOME is no-such-jdk, but ", 0), 0u)
      << errors;
  // The first line end must also be the last character. For an empty text both sides would be
  // equal too, so it is the prefix check above that rejects silence.
  EXPECT_EQ(errors.find('\n'), errors.size() - 1) << "one line: " << errors;
}

}  // namespace
