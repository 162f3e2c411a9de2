// QUORL_Launch: from a launcher's arguments to the tool's exit status.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "launch_arguments.h"
#include "launch_listing.h"
#include "memory.h"
#include "platform.h"
#include "quorl.h"
#include "vm_command.h"
#include "vm_location.h"

namespace quorl {
namespace {

// The library's messages begin with the launcher's name, as the user typed it
// or as the launcher calls itself.
void report_no_vm(const LaunchArguments& arguments, const std::string& reason) {
  const char* speaker = arguments.launcher_name != nullptr ? arguments.launcher_name : "quorl";
  std::fprintf(stderr, "%s: cannot start the Java virtual machine: %s\n", speaker, reason.c_str());
}

int launch(const LaunchArguments& arguments) {
  bool listing = debug_listing_wanted();
  if (listing) print_launch_arguments(arguments);

  std::string home = runtime_home_of(executable_path());
  VmChoice vm = choose_vm(home, std::getenv("JAVA_HOME"), std::getenv("PATH"));
  if (!vm.found()) {
    std::fflush(stdout);
    report_no_vm(arguments, vm.missing_reason);
    return QUORL_STATUS_NO_VM;
  }
  std::vector<std::string> command = build_vm_command(vm.program, arguments, home);
  if (listing) print_command(command);

  // The machine writes straight to the shared streams: what this process has
  // written must be out first.
  std::fflush(stdout);
  std::fflush(stderr);
  RunOutcome outcome = run_and_wait(command);
  if (!outcome.started) {
    report_no_vm(arguments, vm.program + ": " + outcome.failure);
    return QUORL_STATUS_NO_VM;
  }
  return outcome.exit_status;
}

}  // namespace
}  // namespace quorl

extern "C" QUORL_API int QUORL_Launch(int argc, char** argv, int builtin_argc, const char* const* builtin_argv,
                                      int class_path_count, const char* const* class_path,
                                      const char* full_version, const char* short_version,
                                      const char* program_name, const char* launcher_name, unsigned char flag_1,
                                      unsigned char flag_2, unsigned char flag_3, int last_value) {
  try {
    return quorl::launch(quorl::LaunchArguments{argc, argv, builtin_argc, builtin_argv, class_path_count, class_path,
                                                full_version, short_version, program_name, launcher_name, flag_1,
                                                flag_2, flag_3, last_value});
  } catch (const std::bad_alloc&) {
    quorl::exit_out_of_memory(0);
  }
}
