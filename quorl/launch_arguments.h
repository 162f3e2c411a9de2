// The fourteen arguments of QUORL_Launch, kept together so that the listing
// and the command builder take one record.
#ifndef QUORL_LAUNCH_ARGUMENTS_H
#define QUORL_LAUNCH_ARGUMENTS_H

#include <span>
#include <string_view>

namespace quorl {

struct LaunchArguments {
  int argc;
  char** argv;  // argc texts, then (if the caller keeps its promise) null
  int builtin_argc;
  const char* const* builtin_argv;
  int class_path_count;
  const char* const* class_path;
  const char* full_version;
  const char* short_version;
  const char* program_name;
  const char* launcher_name;
  unsigned char flag_1;
  unsigned char flag_2;
  unsigned char flag_3;
  int last_value;

  // The lists as the command builder walks them; a negative count or a null
  // list counts as empty. argv[0] is the program name, not a user argument.
  std::span<const char* const> user_arguments() const {
    if (argv == nullptr || argc < 2) return {};
    return {argv + 1, static_cast<size_t>(argc - 1)};
  }
  std::span<const char* const> builtin_arguments() const { return list(builtin_argc, builtin_argv); }
  std::span<const char* const> class_path_entries() const { return list(class_path_count, class_path); }

 private:
  static std::span<const char* const> list(int count, const char* const* entries) {
    if (entries == nullptr || count <= 0) return {};
    return {entries, static_cast<size_t>(count)};
  }
};

}  // namespace quorl

#endif  // QUORL_LAUNCH_ARGUMENTS_H
