// What the library needs of the operating system: where the running program
// lies, whether a file can be run, and starting a program and waiting for it.
// platform_posix.cpp and platform_windows.cpp implement it.
#ifndef QUORL_PLATFORM_H
#define QUORL_PLATFORM_H

#include <string>
#include <string_view>
#include <vector>

namespace quorl {

#ifdef _WIN32
inline constexpr char kFolderSeparator = '\\';
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kVmProgramFile = "java.exe";
inline bool is_folder_separator(char c) { return c == '\\' || c == '/'; }
#else
inline constexpr char kFolderSeparator = '/';
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kVmProgramFile = "java";
inline bool is_folder_separator(char c) { return c == '/'; }
#endif

// A path written with '/' (as class path entries are) in the system's own form.
std::string to_native_path(std::string_view path);

// The full path of the running executable, or "" when the system does not say.
std::string executable_path();

// A regular file that the current user may run.
bool is_runnable_file(const std::string& path);

struct RunOutcome {
  bool started = false;
  int exit_status = 0;  // when started
  std::string failure;  // when not started: the system's reason
};

// Starts command[0] with the whole command as its argument vector (no shell
// takes part), lets it share this process's standard streams and
// environment, and waits for it to end.
RunOutcome run_and_wait(const std::vector<std::string>& command);

}  // namespace quorl

#endif  // QUORL_PLATFORM_H
