/*
 * Runs one program to its end and gives back its exit status and what it printed. run_process
 * creates a pair of capture files, start_and_wait starts the child with its output sent there and
 * waits, and the files are read afterwards. The child's environment is a copy of the current one
 * with the requested settings applied. Windows and POSIX each have their own start_and_wait, and
 * both report a failed start as a test failure and return -1.
 */
#include "process_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace launcher_tests {
namespace {

// Standard output and error go to files, so that neither can fill a pipe
// while the other is being read.
struct CaptureFiles {
  std::filesystem::path output;
  std::filesystem::path errors;

  CaptureFiles() {
    // Numbers the runs of this process, so that two runs within one test get different files. The
    // name comes from the running test, so a CaptureFiles can be made only inside one.
    static std::atomic<int> next_number{0};
    std::filesystem::path folder = std::filesystem::current_path() / "captures";
    std::filesystem::create_directories(folder);
    std::string stem = std::to_string(next_number++) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Parameterised tests have names such as IsTheMachines/0, where the slash would be taken for a
    // folder.
    for (char& c : stem) {
      if (c == '/') c = '_';
    }
    output = folder / (stem + ".out");
    errors = folder / (stem + ".err");
  }
};

// Only a return directly before a line feed is dropped. A file that cannot be opened gives an
// empty text.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  std::string text = content.str();
  std::string without_returns;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // Windows line ends
    without_returns += text[i];
  }
  return without_returns;
}

bool same_variable_name(const std::string& entry, const std::string& name) {
  // The size test guards the index after it. Asking for '=' right behind the name keeps JAVA_HOME
  // from matching JAVA_HOME_OLD=x.
  if (entry.size() <= name.size() || entry[name.size()] != '=') return false;
#ifdef _WIN32
  return _strnicmp(entry.c_str(), name.c_str(), name.size()) == 0;  // Windows ignores case here
#else
  return entry.compare(0, name.size(), name) == 0;
#endif
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
#ifdef _WIN32
  char* block = GetEnvironmentStringsA();
  // The block holds one terminated string after another and ends with an empty one.
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) entries.emplace_back(entry);
  FreeEnvironmentStringsA(block);
#else
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
#endif
  return entries;
}

std::vector<std::string> changed_environment(const std::vector<EnvironmentSetting>& settings) {
  std::vector<std::string> entries = current_environment();
  for (const EnvironmentSetting& setting : settings) {
    // Removing before adding leaves one entry per name, so a later setting wins over an earlier
    // one. Without a value the variable stays unset.
    std::erase_if(entries, [&](const std::string& entry) { return same_variable_name(entry, setting.name); });
    if (setting.value) entries.push_back(setting.name + "=" + *setting.value);
  }
  return entries;
}

#ifdef _WIN32

std::string plain_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    // Arguments that would need quoting are reported as a failure instead of being joined wrongly.
    EXPECT_EQ(argument.find_first_of(" \t\""), std::string::npos) << "give a raw command line for " << argument;
    if (!line.empty()) line += ' ';
    line += argument;
  }
  return line;
}

HANDLE inheritable_file(const std::filesystem::path& path) {
  // TRUE makes the handle inheritable. Without it the child could not write to the file.
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
  return CreateFileA(path.string().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &security, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

int start_and_wait(const Invocation& invocation, const CaptureFiles& capture) {
  std::string command_line = invocation.raw_command_line ? *invocation.raw_command_line
                                                          : plain_command_line(invocation.arguments);
  std::string environment_block;
  for (const std::string& entry : changed_environment(invocation.environment)) {
    environment_block += entry;
    environment_block += '\0';
  }
  // The extra terminator marks the end of the block: A=1\0B=2\0\0.
  environment_block += '\0';

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable_file(capture.output);
  startup.hStdError = inheritable_file(capture.errors);
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessA(invocation.program.string().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0,
                                environment_block.data(), nullptr, &startup, &process);
  // Read before the handles are closed, since those calls may replace the error code.
  DWORD error = GetLastError();
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);
  if (!started) {
    ADD_FAILURE() << "cannot start " << invocation.program << ": error " << error;
    return -1;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 0;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return static_cast<int>(exit_code);
}

#else

int start_and_wait(const Invocation& invocation, const CaptureFiles& capture) {
  std::vector<char*> arguments;
  for (const std::string& argument : invocation.arguments) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);
  std::vector<std::string> environment = changed_environment(invocation.environment);
  std::vector<char*> entries;
  // These point into the strings of environment, which must stay unchanged until the child is
  // started.
  for (std::string& entry : environment) entries.push_back(entry.data());
  entries.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, capture.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, capture.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t child;
  // Returns the error number itself and does not report through errno.
  int error = posix_spawn(&child, invocation.program.c_str(), &actions, nullptr, arguments.data(), entries.data());
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    ADD_FAILURE() << "cannot start " << invocation.program << ": " << std::strerror(error);
    return -1;
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A wait interrupted by a signal is tried again.
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal has no exit status to return.
  if (!WIFEXITED(status)) {
    ADD_FAILURE() << invocation.program << " ended by signal " << WTERMSIG(status);
    return -1;
  }
  return WEXITSTATUS(status);
}

#endif

}  // namespace

// The files are read only after the child has ended, when its output is complete.
ProcessResult run_process(const Invocation& invocation) {
  CaptureFiles capture;
  ProcessResult result;
  result.exit_status = start_and_wait(invocation, capture);
  result.output = read_text(capture.output);
  result.errors = read_text(capture.errors);
  return result;
}

// A final line end adds no empty line, but empty lines in between are kept. An empty text gives no
// lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

}  // namespace launcher_tests
