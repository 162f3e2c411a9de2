// Runs a program as a user would, with a changed environment, and collects
// its exit status and what it wrote. On Windows the program receives an exact
// raw command line; elsewhere an argument vector.
#ifndef LAUNCHER_TESTS_PROCESS_RUNNER_H
#define LAUNCHER_TESTS_PROCESS_RUNNER_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher_tests {

struct EnvironmentSetting {
  std::string name;
  std::optional<std::string> value;  // nullopt: the variable is removed
};

struct Invocation {
  std::filesystem::path program;
  // argv as Linux hands it over, argv[0] included.
  std::vector<std::string> arguments;
  // The raw command line that Windows keeps for the process; when absent the
  // arguments are joined with single blanks (they must need no quoting then).
  std::optional<std::string> raw_command_line;
  std::vector<EnvironmentSetting> environment;
};

struct ProcessResult {
  int exit_status = -1;
  std::string output;  // standard output, line ends as "\n"
  std::string errors;  // standard error, likewise
};

// Fails the current test (and returns an exit status of -1) when the program
// cannot be started at all.
ProcessResult run_process(const Invocation& invocation);

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace launcher_tests

#endif  // LAUNCHER_TESTS_PROCESS_RUNNER_H
