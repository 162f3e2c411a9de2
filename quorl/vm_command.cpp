/*
 * Builds the machine's argument vector by walking the built-in and the user's arguments twice,
 * once for those with the option prefix and once for the rest, with the class path placed between
 * the walks. Both walks share one prefix test, so no argument lands in both groups. Each element
 * stays a separate string, with no quoting.
 */
#include "vm_command.h"

#include "platform.h"

namespace quorl {
namespace {

bool is_vm_option(std::string_view argument) { return argument.starts_with(kVmOptionPrefix); }

void append_vm_options(std::vector<std::string>& command, std::span<const char* const> arguments) {
  for (const char* argument : arguments) {
    std::string_view text(argument);
    // "-J-Xmx1g" passes on "-Xmx1g"; the length test keeps a bare "-J" from becoming an empty
    // argument.
    if (is_vm_option(text) && text.size() > kVmOptionPrefix.size()) {
      command.emplace_back(text.substr(kVmOptionPrefix.size()));
    }
  }
}

void append_other_arguments(std::vector<std::string>& command, std::span<const char* const> arguments) {
  for (const char* argument : arguments) {
    if (!is_vm_option(argument)) command.emplace_back(argument);
  }
}

}  // namespace

std::string class_path_text(const std::string& runtime_home, std::span<const char* const> entries) {
  std::string text;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Home and entry are joined without a separator, so each entry has to bring its own leading
    // one.
    if (i > 0) text += kPathListSeparator;
    text += runtime_home;
    text += to_native_path(entries[i]);
  }
  return text;
}

std::vector<std::string> build_vm_command(const std::string& vm_program, const LaunchArguments& arguments,
                                          const std::string& runtime_home) {
  std::vector<std::string> command{vm_program};
  append_vm_options(command, arguments.builtin_arguments());
  append_vm_options(command, arguments.user_arguments());
  if (!arguments.class_path_entries().empty()) {
    command.emplace_back("-cp");
    command.push_back(class_path_text(runtime_home, arguments.class_path_entries()));
  }
  append_other_arguments(command, arguments.builtin_arguments());
  append_other_arguments(command, arguments.user_arguments());
  return command;
}

}  // namespace quorl
