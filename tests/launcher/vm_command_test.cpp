// The virtual machine's argument vector and the runtime home.
#include <gtest/gtest.h>

#include "vm_command.h"
#include "vm_location.h"

namespace {

using quorl::LaunchArguments;

#ifdef _WIN32
const std::string kHome = R"(C:\rt)";
const std::string kTwoEntryClassPath = R"(C:\rt\lib\tool.jar;C:\rt\classes)";
#else
const std::string kHome = "/rt";
const std::string kTwoEntryClassPath = "/rt/lib/tool.jar:/rt/classes";
#endif

const char* const kBuiltin[] = {"-J-ms8m", "tool.Main"};
const char* const kClassPath[] = {"/lib/tool.jar", "/classes"};

// Appends the terminating null and leaves it out of the count, so {"tool", "-J", "x"} gives a
// count of 3. The result points into the caller's vector, which must outlive it and must not grow;
// a second call on the same vector would count the first null as an argument.
LaunchArguments arguments_with(std::vector<const char*>& argv) {
  argv.push_back(nullptr);
  return LaunchArguments{static_cast<int>(argv.size()) - 1, const_cast<char**>(argv.data()), 2, kBuiltin, 2,
                         kClassPath, "1.8.0_302-b01", "1.8", "java", "zembrel", 1, 0, 0, 0};
}

TEST(BuildVmCommand, OptionsThenClassPathThenMainClassThenUserArguments) {
  std::vector<const char*> argv = {"tool", "a", "-J-Xmx64m", "b c", "-J-Dk=v w"};
  // Traced: -J-ms8m is built in and comes first, then the user's -J options in their order, each
  // without its -J. The built-in tool.Main follows the class path, and a and "b c" come last.
  // Texts with blanks stay single entries.
  std::vector<std::string> expected = {"vm",          "-ms8m", "-Xmx64m", "-Dk=v w", "-cp", kTwoEntryClassPath,
                                       "tool.Main", "a",     "b c"};
  EXPECT_EQ(quorl::build_vm_command("vm", arguments_with(argv), kHome), expected);
}

TEST(BuildVmCommand, ABareJNamesNoOptionAndIsDropped) {
  // Without its prefix a bare -J is empty, and passing that on would hand the virtual machine an
  // empty argument.
  std::vector<const char*> argv = {"tool", "-J", "x"};
  std::vector<std::string> expected = {"vm", "-ms8m", "-cp", kTwoEntryClassPath, "tool.Main", "x"};
  EXPECT_EQ(quorl::build_vm_command("vm", arguments_with(argv), kHome), expected);
}

TEST(BuildVmCommand, TheProgramNameIsNoUserArgument) {
  // The name at index 0 looks like an option on purpose: neither "tool" nor "-Jtool" may appear in
  // the command.
  std::vector<const char*> argv = {"-Jtool"};
  std::vector<std::string> expected = {"vm", "-ms8m", "-cp", kTwoEntryClassPath, "tool.Main"};
  EXPECT_EQ(quorl::build_vm_command("vm", arguments_with(argv), kHome), expected);
}

TEST(BuildVmCommand, EmptyAndMissingListsAddNothing) {
  LaunchArguments bare{0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0};
  // Without class path entries the -cp option is left out as well, not passed with an empty value.
  EXPECT_EQ(quorl::build_vm_command("vm", bare, kHome), std::vector<std::string>{"vm"});
  // Negative counts act like 0 even though the lists behind them are not null.
  LaunchArguments negative{-1, nullptr, -2, kBuiltin, -3, kClassPath, nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0};
  EXPECT_EQ(quorl::build_vm_command("vm", negative, kHome), std::vector<std::string>{"vm"});
}

TEST(ClassPathText, AppendsEveryEntryToTheHome) {
  const char* const three[] = {"/lib/a.jar", "/lib/b.jar", "/classes"};
#ifdef _WIN32
  EXPECT_EQ(quorl::class_path_text(kHome, three), R"(C:\rt\lib\a.jar;C:\rt\lib\b.jar;C:\rt\classes)");
#else
  EXPECT_EQ(quorl::class_path_text(kHome, three), "/rt/lib/a.jar:/rt/lib/b.jar:/rt/classes");
#endif
  EXPECT_EQ(quorl::class_path_text(kHome, {}), "");
}

struct HomeCase {
  std::string executable;
  std::string home;
};

// The home is what remains after the last two parts are removed: /opt/rt/bin/tool loses tool, then
// bin, and leaves /opt/rt. When nothing is left above the folder, as for /bin/tool, or there is no
// folder at all, the home is empty.
const HomeCase kHomeCases[] = {
    {"/opt/rt/bin/tool", "/opt/rt"},
    {"/rt/bin/tool", "/rt"},
    {"/bin/tool", ""},
    {"bin/tool", ""},
    {"tool", ""},
    {"", ""},
#ifdef _WIN32
    {R"(C:\rt\bin\tool.exe)", R"(C:\rt)"},
    {"C:/rt/bin/tool.exe", "C:/rt"},
    {R"(Z:\a b\rt\bin\tool.exe)", R"(Z:\a b\rt)"},
#endif
};

TEST(RuntimeHome, IsTheFolderAboveTheExecutablesFolder) {
  for (const HomeCase& c : kHomeCases) EXPECT_EQ(quorl::runtime_home_of(c.executable), c.home) << c.executable;
}

}  // namespace
