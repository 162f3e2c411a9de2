// Where the runtime home is and which virtual machine program to start.
#ifndef QUORL_VM_LOCATION_H
#define QUORL_VM_LOCATION_H

#include <string>
#include <string_view>

namespace quorl {

// The folder above the one that holds the executable ("/rt/bin/tool" gives
// "/rt"); "" when the path has no such folder or the home is the root.
std::string runtime_home_of(std::string_view executable_path);

struct VmChoice {
  std::string program;         // full path of the machine program, or "" when none
  std::string missing_reason;  // when none: why, in words for the user

  bool found() const { return !program.empty(); }
};

// In this order: the java of the runtime home's bin folder when it is there;
// else, when JAVA_HOME is set and not empty, its bin/java (and none at all if
// that is missing, so that a wrong JAVA_HOME is reported, not passed over);
// else the first java in a folder of the search path.
//   runtime_home: as runtime_home_of gives it; "" skips the first choice.
//   java_home:    the value of JAVA_HOME, or null when it is not set.
//   search_path:  the value of PATH, or null when it is not set.
VmChoice choose_vm(const std::string& runtime_home, const char* java_home, const char* search_path);

}  // namespace quorl

#endif  // QUORL_VM_LOCATION_H
