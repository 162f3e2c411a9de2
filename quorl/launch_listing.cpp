/*
 * Writes the debug listing to standard output: first the arguments as received, later the command
 * built from them. Both listings print their numbered entries through one helper, so an argument
 * can be compared with its place in the command. The print functions don't look at the environment
 * variable themselves; the caller asks once and decides.
 */
#include "launch_listing.h"

#include <cstdio>
#include <cstdlib>

namespace quorl {
namespace {

// Null takes its own branch because printf's %s must not be given a null pointer.
void print_text(const char* name, const char* text) {
  if (text == nullptr) {
    std::printf("  %s = NULL\n", name);
  } else {
    std::printf("  %s = \"%s\"\n", name, text);
  }
}

void print_entry(const char* list_name, int index, const char* text) {
  if (text == nullptr) {
    std::printf("  %s[%d] = NULL\n", list_name, index);
  } else {
    std::printf("  %s[%d] = \"%s\"\n", list_name, index, text);
  }
}

// The count is shown as received, even beside a null list. A negative count prints no entries, as
// the loop ends at once.
void print_list(const char* count_name, int count, const char* list_name, const char* const* entries) {
  std::printf("  %s = %d\n", count_name, count);
  if (entries == nullptr) {
    std::printf("  %s = NULL\n", list_name);
    return;
  }
  for (int i = 0; i < count; ++i) print_entry(list_name, i, entries[i]);
}

}  // namespace

bool debug_listing_wanted() { return std::getenv(kDebugVariable) != nullptr; }

void print_launch_arguments(const LaunchArguments& arguments) {
  std::printf("QUORL_Launch arguments:\n");
  print_list("argc", arguments.argc, "argv", arguments.argv);
  // The entry behind the last one must be the null terminator; it is shown so
  // that a launcher which forgets it is caught.
  if (arguments.argv != nullptr && arguments.argc >= 0) {
    // This reads one slot past the counted entries, so argv must really hold argc + 1 of them:
    // with argc 2 it looks at argv[2].
    if (arguments.argv[arguments.argc] == nullptr) {
      std::printf("  argv[%d] = NULL\n", arguments.argc);
    } else {
      std::printf("  argv[%d] = not NULL: the vector has no terminator\n", arguments.argc);
    }
  }
  print_list("builtin_argc", arguments.builtin_argc, "builtin_argv", arguments.builtin_argv);
  print_list("class_path_count", arguments.class_path_count, "class_path", arguments.class_path);
  print_text("full_version", arguments.full_version);
  print_text("short_version", arguments.short_version);
  print_text("program_name", arguments.program_name);
  print_text("launcher_name", arguments.launcher_name);
  std::printf("  flag_1 = %u\n", static_cast<unsigned>(arguments.flag_1));
  std::printf("  flag_2 = %u\n", static_cast<unsigned>(arguments.flag_2));
  std::printf("  flag_3 = %u\n", static_cast<unsigned>(arguments.flag_3));
  std::printf("  last_value = %d\n", arguments.last_value);
}

void print_command(const std::vector<std::string>& command) {
  std::printf("QUORL_Launch command:\n");
  for (size_t i = 0; i < command.size(); ++i) {
    print_entry("command", static_cast<int>(i), command[i].c_str());
  }
}

}  // namespace quorl
