/*
 * Finds the running executable through /proc, tests whether a file can be run, and runs a child
 * process to its end, turning its wait status into one exit number.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"

extern char** environ;

namespace quorl {

// Shells report a program ended by signal n as 128 + n; so does the library.
constexpr int kSignalStatusBase = 128;

std::string to_native_path(std::string_view path) { return std::string(path); }

std::string executable_path() {
  std::string path(256, '\0');
  for (;;) {
    ssize_t length = readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) return "";
    // readlink neither terminates the text nor reports a cut, so a full buffer counts as cut: 256
    // bytes read into 256 lead to a retry with 512.
    if (static_cast<size_t>(length) < path.size()) {
      path.resize(static_cast<size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);  // the link may have been cut short
  }
}

bool is_runnable_file(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

RunOutcome run_and_wait(const std::vector<std::string>& command) {
  std::vector<char*> vector;
  // These pointers borrow the texts of command, which must stay unchanged until the spawn.
  for (const std::string& argument : command) vector.push_back(const_cast<char*>(argument.c_str()));
  vector.push_back(nullptr);

  RunOutcome outcome;
  pid_t child;
  // posix_spawn returns its error number directly and does not search PATH.
  int error = posix_spawn(&child, vector[0], nullptr, nullptr, vector.data(), environ);
  if (error != 0) {
    outcome.failure = std::strerror(error);
    return outcome;
  }
  outcome.started = true;
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A signal handler may interrupt the wait, which is then repeated.
    if (errno != EINTR) {
      outcome.exit_status = 1;
      return outcome;
    }
  }
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : kSignalStatusBase + WTERMSIG(status);
  return outcome;
}

}  // namespace quorl
