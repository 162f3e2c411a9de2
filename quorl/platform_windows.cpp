#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstdio>

#include "command_line_quoting.h"
#include "platform.h"

namespace quorl {

std::string to_native_path(std::string_view path) {
  std::string native(path);
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return native;
}

std::string executable_path() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return "";
    if (length < path.size()) {  // equal to the size means the name was cut short
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

bool is_runnable_file(const std::string& path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

namespace {

std::string system_message(DWORD error) {
  char* text = nullptr;
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = length == 0 ? "system error " + std::to_string(error) : std::string(text, length);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

// The child gets this process's standard handles explicitly; they must be
// inheritable for that. A handle that is not there (a program without a
// console) is simply passed on as it is.
void share_standard_handles(STARTUPINFOA& startup) {
  startup.dwFlags |= STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError}) {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
      SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
}

}  // namespace

RunOutcome run_and_wait(const std::vector<std::string>& command) {
  // Windows hands a program one command line, which its C runtime splits
  // again: the arguments are quoted so that the split gives them back as
  // they are. The program itself is named apart, so no search takes place.
  std::string command_line = join_command_line(command);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  share_standard_handles(startup);
  PROCESS_INFORMATION process{};

  RunOutcome outcome;
  if (!CreateProcessA(command[0].c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    outcome.failure = system_message(GetLastError());
    return outcome;
  }
  outcome.started = true;
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exit_code = 1;
  GetExitCodeProcess(process.hProcess, &exit_code);
  CloseHandle(process.hProcess);
  outcome.exit_status = static_cast<int>(exit_code);
  return outcome;
}

}  // namespace quorl
