// The debug listing of QUORL_Launch on standard output: what the launcher
// passed and what the library is about to run, so that a launcher's settings
// can be checked from outside.
#ifndef QUORL_LAUNCH_LISTING_H
#define QUORL_LAUNCH_LISTING_H

#include <string>
#include <vector>

#include "launch_arguments.h"

namespace quorl {

// The environment variable that turns the listing on, whatever its value.
inline constexpr const char* kDebugVariable = "_JAVA_LAUNCHER_DEBUG";

bool debug_listing_wanted();

// Texts are shown in double quotes and null pointers as NULL, so that an
// empty or missing text cannot be mistaken for another.
void print_launch_arguments(const LaunchArguments& arguments);
void print_command(const std::vector<std::string>& command);

}  // namespace quorl

#endif  // QUORL_LAUNCH_LISTING_H
