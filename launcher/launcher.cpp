// The tool launcher: hands the process's command line and the built-in
// settings of one deliverable to the launcher library, which starts the
// virtual machine and runs the tool; the library's result is the exit status.
//
// The settings come from the deliverable's tool_settings.h, which the build
// puts on the include path (launcher/ferrolt, launcher/wendrisk, or a test
// variant's folder).
#include <cstdio>
#include <cstdlib>

#include "quorl.h"
#include "tool_settings.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <string>
#include <vector>

#include "command_line_quoting.h"
#endif

namespace {

constexpr const char* kBuiltinArguments[] = {TOOL_BUILTIN_ARGUMENTS};
constexpr const char* kClassPathEntries[] = {TOOL_CLASS_PATH_ENTRIES};
constexpr int kBuiltinArgumentCount = sizeof kBuiltinArguments / sizeof kBuiltinArguments[0];
constexpr int kClassPathEntryCount = sizeof kClassPathEntries / sizeof kClassPathEntries[0];

// A build may leave either name out; the first entry of the argument vector
// then takes its place.
#ifdef TOOL_PROGRAM_NAME
constexpr const char* kProgramName = TOOL_PROGRAM_NAME;
#else
constexpr const char* kProgramName = nullptr;
#endif
#ifdef TOOL_LAUNCHER_NAME
constexpr const char* kLauncherName = TOOL_LAUNCHER_NAME;
#else
constexpr const char* kLauncherName = nullptr;
#endif

// The further settings that every launcher of this runtime passes as they are.
constexpr unsigned char kFlag1 = 1;
constexpr unsigned char kFlag2 = 0;
constexpr unsigned char kFlag3 = 0;
constexpr int kLastValue = 0;

// The environment variable that asks for the listing of the C runtime's arguments.
constexpr const char* kDebugVariable = "_JAVA_LAUNCHER_DEBUG";

// Handed to the library and never freed; kept here so that it stays reachable
// for the life of the process.
char** argument_vector = nullptr;

void print_original_arguments(int argc, char** argv) {
  std::printf("Windows original main args:\n");
  for (int i = 0; i < argc; ++i) std::printf("wwwd_args[%d] = %s\n", i, argv[i]);
}

#ifdef _WIN32
const char* raw_command_line(int, char**) { return GetCommandLineA(); }
#else
// Linux keeps no raw command line, only argv. One is built from argv with the
// quoting of a Windows command line (see command_line_quoting.h), which the
// library's splitter undoes, so the split gives back exactly argv.
const char* raw_command_line(int argc, char** argv) {
  static std::string line = quorl::join_command_line(std::vector<std::string>(argv, argv + argc));
  return line.c_str();
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kDebugVariable) != nullptr) print_original_arguments(argc, argv);

  QUORL_CmdToArgs(raw_command_line(argc, argv));
  int count = QUORL_GetStdArgc();
  argument_vector = static_cast<char**>(QUORL_MemAlloc((static_cast<size_t>(count) + 1) * sizeof(char*)));
  QUORL_StdArg* records = QUORL_GetStdArgs();
  for (int i = 0; i < count; ++i) argument_vector[i] = records[i].text;  // the texts are not copied
  argument_vector[count] = nullptr;

  const char* launcher_name = kLauncherName != nullptr ? kLauncherName : argument_vector[0];
  const char* program_name = kProgramName != nullptr ? kProgramName : argument_vector[0];
  return QUORL_Launch(count, argument_vector, kBuiltinArgumentCount, kBuiltinArguments, kClassPathEntryCount,
                      kClassPathEntries, TOOL_FULL_VERSION, TOOL_SHORT_VERSION, program_name, launcher_name, kFlag1,
                      kFlag2, kFlag3, kLastValue);
}
