// The argument vector of the virtual machine for one tool.
#ifndef QUORL_VM_COMMAND_H
#define QUORL_VM_COMMAND_H

#include <span>
#include <string>
#include <vector>

#include "launch_arguments.h"

namespace quorl {

// The prefix by which an argument says it is meant for the virtual machine.
inline constexpr std::string_view kVmOptionPrefix = "-J";

// The class path entries ("/lib/tool.jar") appended to the runtime home, in
// the system's form, joined by its path list separator.
std::string class_path_text(const std::string& runtime_home, std::span<const char* const> entries);

// vm_program, then the machine options (built-in ones first, each without its
// -J; a bare -J names no option and is dropped), "-cp" and the class path
// when there are entries, the built-in arguments that are not options (the
// main class), and the user's other arguments in their order.
std::vector<std::string> build_vm_command(const std::string& vm_program, const LaunchArguments& arguments,
                                          const std::string& runtime_home);

}  // namespace quorl

#endif  // QUORL_VM_COMMAND_H
