// The launchers run as a user runs them, each from a runtime home of the
// test's own, with the stand-in virtual machine (or, natively, the real one)
// and, for the test variant, the recording stand-in of the library.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"
#include "runtime_home.h"
#include "test_programs.h"

namespace launcher_tests {
namespace {

// A command line twice: as Linux hands it over (argv) and as Windows keeps it
// (raw). The launcher must make the same arguments of both.
struct CommandLine {
  // Entry 0 is the name the launcher was called by. It counts as an argument in the listings and
  // is left out of the tool's own arguments.
  std::vector<std::string> argv;
  // Goes to CreateProcess as it stands on Windows. A Linux run does not read it.
  std::string raw;
};

// Joins the arguments with one blank each and adds no quotes, so {"ferrolt", "first", "second"}
// gets the raw line "ferrolt first second". Arguments that need quoting are given as a CommandLine
// with a hand-written raw line.
CommandLine plain(std::vector<std::string> argv) {
  std::string raw;
  for (const std::string& argument : argv) raw += (raw.empty() ? "" : " ") + argument;
  return {std::move(argv), raw};
}

// The settings table of the deliverables, restated for the checks.
struct ToolSettings {
  // File name of the launcher in the runtime home and also argv[0]. It ends up in a test name as
  // well, where googletest accepts letters, digits and underscores.
  std::string name;
  const char* program;
  // As the library must receive them: options still carry their -J, and the main class stands
  // among them.
  std::vector<std::string> builtin_arguments;
  // Entries as the launcher passes them, before they are resolved against a runtime home.
  // class_path_of does that for the machine's command.
  std::vector<std::string> class_path;
  std::vector<std::string> vm_options;  // the built-in arguments after -J
  std::string main_class;
};

// The same option appears twice on purpose: "-J-ms8m" is what the library is given, "-ms8m" what
// the machine must see.
const ToolSettings kFerroltSettings{
    "ferrolt", kFerrolt, {"-J-ms8m", "ferrolt.Main"}, {"/lib/morvask.jar", "/classes"}, {"-ms8m"}, "ferrolt.Main"};
// Has one class path entry more than the other tool, so the listing must show a count of 3 here
// and 2 there.
const ToolSettings kWendriskSettings{"wendrisk",
                                     kWendrisk,
                                     {"-J-ms8m", "wendrisk.Main"},
                                     {"/lib/morvask.jar", "/lib/trevane.jar", "/classes"},
                                     {"-ms8m"},
                                     "wendrisk.Main"};

// First line of the launcher's own listing. It is printed ahead of what the library lists.
const std::string kLauncherListingTitle = "Windows original main args:";

// Every run starts from this: no listing, and no virtual machine but the one
// a test puts in place.
std::vector<EnvironmentSetting> quiet_environment() {
  // A nullopt takes the variable out of the child's environment, whatever the shell running the
  // tests has set. Settings are applied in order and a later one replaces an earlier one of the
  // same name, so a test can append its own value behind these.
  return {{"_JAVA_LAUNCHER_DEBUG", std::nullopt}, {"JAVA_HOME", std::nullopt},
          {"JAVA_TOOL_OPTIONS", std::nullopt},    {"FAKE_VM_EXIT_STATUS", std::nullopt},
          {"TOOL_EXIT_STATUS", std::nullopt},     {"RECORDER_EXIT_STATUS", std::nullopt},
          {"RECORDER_ARGUMENT_LIMIT", std::nullopt}};
}

// The value pushed last replaces the nullopt that quiet_environment holds for the same name. An
// empty string is still a set variable, which the probe test uses.
std::vector<EnvironmentSetting> debug_environment(const std::string& value = "1") {
  std::vector<EnvironmentSetting> environment = quiet_environment();
  environment.push_back({"_JAVA_LAUNCHER_DEBUG", value});
  return environment;
}

// Passes both forms of the command line on. run_process picks the one its platform needs, so the
// tests hold no platform switch.
ProcessResult run_launcher(const std::filesystem::path& program, const CommandLine& command_line,
                           std::vector<EnvironmentSetting> environment) {
  return run_process(Invocation{program, command_line.argv, command_line.raw, std::move(environment)});
}

// The two vectors must be different objects, as a vector cannot insert a range of its own
// elements.
void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// Values stand here without quotes and the count starts at the program name: {"ferrolt", "a"}
// gives "wwwd_args[0] = ferrolt" and "wwwd_args[1] = a".
std::vector<std::string> launcher_listing(const std::vector<std::string>& argv) {
  std::vector<std::string> lines{kLauncherListingTitle};
  for (size_t i = 0; i < argv.size(); ++i) lines.push_back("wwwd_args[" + std::to_string(i) + "] = " + argv[i]);
  return lines;
}

// Quotes inside the text are not escaped: say"hi" is expected as "say"hi"".
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A count line, then one line per entry, all indented by two blanks. For kFerroltSettings the
// class path gives "class_path_count = 2", then class_path[0] and class_path[1]. An empty list
// gives the count line alone.
std::vector<std::string> listed_list(const std::string& count_name, const std::string& list_name,
                                     const std::vector<std::string>& entries) {
  std::vector<std::string> lines{"  " + count_name + " = " + std::to_string(entries.size())};
  for (size_t i = 0; i < entries.size(); ++i) {
    lines.push_back("  " + list_name + "[" + std::to_string(i) + "] = " + quoted(entries[i]));
  }
  return lines;
}

// The fourteen arguments as the library lists them.
std::vector<std::string> launch_arguments_listing(const ToolSettings& tool, const std::vector<std::string>& argv) {
  std::vector<std::string> lines{"QUORL_Launch arguments:"};
  append(lines, listed_list("argc", "argv", argv));
  // The user's vector must end with a null entry just behind the counted ones: with three
  // arguments this line is argv[3] = NULL. The two lists that follow have no such line.
  lines.push_back("  argv[" + std::to_string(argv.size()) + "] = NULL");
  append(lines, listed_list("builtin_argc", "builtin_argv", tool.builtin_arguments));
  append(lines, listed_list("class_path_count", "class_path", tool.class_path));
  // These values are the same for both tools, so they are not part of ToolSettings. The launcher
  // name here also heads the error line expected by NoneAtAllIsOneLineAndAStatus.
  append(lines, {"  full_version = \"1.8.0_302-b01\"", "  short_version = \"1.8\"", "  program_name = \"java\"",
                 "  launcher_name = \"zembrel\"", "  flag_1 = 1", "  flag_2 = 0", "  flag_3 = 0", "  last_value = 0"});
  return lines;
}

// Entry 0 is the machine's path, and the entries are quoted here, unlike in fake_vm_output, which
// lists the same command.
std::vector<std::string> command_listing(const std::vector<std::string>& command) {
  std::vector<std::string> lines{"QUORL_Launch command:"};
  for (size_t i = 0; i < command.size(); ++i) {
    lines.push_back("  command[" + std::to_string(i) + "] = " + quoted(command[i]));
  }
  return lines;
}

// Mirrors the printf calls of fake_vm.cpp, so a change there must be made here too. Entry 0 gets
// the program line and the rest are numbered from 1. The command must not be empty.
std::vector<std::string> fake_vm_output(const std::vector<std::string>& command) {
  std::vector<std::string> lines{"fake vm: program = " + command[0]};
  for (size_t i = 1; i < command.size(); ++i) {
    lines.push_back("fake vm: argument[" + std::to_string(i) + "] = " + command[i]);
  }
  return lines;
}

// The separator goes in front of every entry but the first, which is known by the text still being
// empty. Three entries thus get two separators and none at either end.
std::string class_path_of(const ToolSettings& tool, const RuntimeHome& home) {
  std::string text;
  for (const std::string& entry : tool.class_path) {
    text += (text.empty() ? "" : std::string(1, kPathListSeparator)) + home.class_path_entry(entry);
  }
  return text;
}

// The machine's command for user arguments that hold no -J option.
std::vector<std::string> vm_command(const ToolSettings& tool, const RuntimeHome& home, const std::vector<std::string>& argv) {
  // Order matters to Java: options and -cp must come before the main class, and what follows it
  // belongs to the tool. For "ferrolt a b" the command is the machine's path, -ms8m, -cp, the
  // class path, ferrolt.Main, a, b.
  std::vector<std::string> command{home.vm().string()};
  append(command, tool.vm_options);
  append(command, {"-cp", class_path_of(tool, home), tool.main_class});
  // Skips the launcher's own name, so argv must hold at least that one entry.
  command.insert(command.end(), argv.begin() + 1, argv.end());
  return command;
}

// All that a run with the listing on prints: the launcher's listing, the
// library's, and what the stand-in machine received.
std::vector<std::string> debug_output(const ToolSettings& tool, const std::vector<std::string>& argv,
                                      const std::vector<std::string>& command) {
  // The launcher's process and the machine write to the same capture file. This order therefore
  // also checks that the launcher's and the library's lines are written out before the machine
  // prints its own.
  std::vector<std::string> lines = launcher_listing(argv);
  append(lines, launch_arguments_listing(tool, argv));
  append(lines, command_listing(command));
  append(lines, fake_vm_output(command));
  return lines;
}

// Uses the real library. The tests on probe_home use the recorder in its place.
RuntimeHome home_with_fake_vm(const ToolSettings& tool) {
  RuntimeHome home;
  home.add_launcher(tool.program, kQuorlLibrary);
  home.add_fake_vm();
  return home;
}

// --- The listing: off when the variable is unset, on for any value, empty included.

class DebugListing : public testing::TestWithParam<std::optional<std::string>> {};

TEST_P(DebugListing, IsPrintedExactlyWhenTheVariableIsSet) {
  RuntimeHome home = home_with_fake_vm(kFerroltSettings);
  CommandLine command_line{{"ferrolt", "a", "b c"}, R"(ferrolt a "b c")"};
  std::vector<EnvironmentSetting> environment = quiet_environment();
  // For the nullopt case this repeats the removal and changes nothing. The other cases replace it
  // with a value.
  environment.push_back({"_JAVA_LAUNCHER_DEBUG", GetParam()});

  ProcessResult result = run_launcher(home.program("ferrolt"), command_line, environment);

  std::vector<std::string> command = vm_command(kFerroltSettings, home, command_line.argv);
  // Tests whether the parameter holds a value, not what the value is: the empty string takes the
  // branch with the listing.
  std::vector<std::string> expected = GetParam() ? debug_output(kFerroltSettings, command_line.argv, command)
                                                 : fake_vm_output(command);
  EXPECT_EQ(lines_of(result.output), expected);
  // The listing must go to standard output, and nothing may reach standard error in either case.
  EXPECT_EQ(result.errors, "");
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Values, DebugListing,
                         testing::Values(std::nullopt, std::optional<std::string>(""),
                                         std::optional<std::string>("1"),
                                         std::optional<std::string>("any value at all")));

// --- The fourteen arguments of each deliverable.

class BuiltInSettings : public testing::TestWithParam<ToolSettings> {};

// Runs with the listing on, so one comparison covers both what the library was handed and the
// command that the machine got from it.
TEST_P(BuiltInSettings, ReachTheLibraryAndTheMachine) {
  const ToolSettings& tool = GetParam();
  RuntimeHome home = home_with_fake_vm(tool);
  CommandLine command_line = plain({tool.name, "first", "second"});

  ProcessResult result = run_launcher(home.program(tool.name), command_line, debug_environment());

  EXPECT_EQ(lines_of(result.output), debug_output(tool, command_line.argv, vm_command(tool, home, command_line.argv)));
  EXPECT_EQ(result.exit_status, 0);
}

// The lambda puts the tool's name in place of the running number in the test name. The names must
// be unique within the suite.
INSTANTIATE_TEST_SUITE_P(Deliverables, BuiltInSettings, testing::Values(kFerroltSettings, kWendriskSettings),
                         [](const testing::TestParamInfo<ToolSettings>& info) { return info.param.name; });

// --- Quoting: the raw line on Windows, argv turned into a line on Linux; the
// library's split must give the arguments back, and so must the machine's C
// runtime split the line the library builds for it on Windows.

struct QuotingCase {
  // Becomes the last part of the test name, so it may hold no blank or punctuation.
  const char* name;
  // Both forms are written by hand. An error in either shows up as a failure on one platform only.
  CommandLine command_line;
};

const QuotingCase kQuotingCases[] = {
    {"NoArguments", {{"ferrolt"}, "ferrolt"}},
    {"EmptyArguments", {{"ferrolt", "", "x", ""}, R"(ferrolt "" x "")"}},
    {"TrailingBackslashes", {{"ferrolt", R"(trailing\)", R"(back\\)"}, R"(ferrolt "trailing\\" back\\)"}},
    {"LiteralQuotes", {{"ferrolt", R"(say"hi")", R"(a "b" c)"}, R"(ferrolt say\"hi\" "a \"b\" c")"}},
    {"BackslashesBeforeQuotes", {{"ferrolt", R"(C:\dir\)", R"(x\"y)", R"(a\\\\b)"}, R"(ferrolt C:\dir\ "x\\\"y" a\\\\b)"}},
    {"BlanksAndTabs", {{"ferrolt", "a\tb", " lead", "trail "}, "ferrolt \"a\tb\" \" lead\"   \"trail \""}},
};

class CommandLineQuoting : public testing::TestWithParam<QuotingCase> {};

TEST_P(CommandLineQuoting, TheSplitGivesBackTheArguments) {
  RuntimeHome home = home_with_fake_vm(kFerroltSettings);
  const CommandLine& command_line = GetParam().command_line;

  ProcessResult result = run_launcher(home.program("ferrolt"), command_line, debug_environment());

  EXPECT_EQ(lines_of(result.output),
            debug_output(kFerroltSettings, command_line.argv, vm_command(kFerroltSettings, home, command_line.argv)))
      << "raw command line: " << command_line.raw;
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineQuoting, testing::ValuesIn(kQuotingCases),
                         [](const testing::TestParamInfo<QuotingCase>& info) { return info.param.name; });

// The -J is cut off and the rest moves ahead of -cp, behind the built-in option. The other
// arguments keep their order after the main class. The value with a blank must arrive as one
// argument.
TEST(UserArguments, ThoseWithJBecomeMachineOptionsInTheirOrder) {
  RuntimeHome home = home_with_fake_vm(kFerroltSettings);
  CommandLine command_line{{"ferrolt", "-J-Dx=1", "a", "-J-Dy=b c", "d"}, R"(ferrolt -J-Dx=1 a "-J-Dy=b c" d)"};

  ProcessResult result = run_launcher(home.program("ferrolt"), command_line, quiet_environment());

  // Written out in full because vm_command copies the user's arguments behind the main class
  // without looking for -J.
  std::vector<std::string> command = {home.vm().string(),
                                      "-ms8m",
                                      "-Dx=1",
                                      "-Dy=b c",
                                      "-cp",
                                      class_path_of(kFerroltSettings, home),
                                      "ferrolt.Main",
                                      "a",
                                      "d"};
  EXPECT_EQ(lines_of(result.output), fake_vm_output(command));
  EXPECT_EQ(result.exit_status, 0);
}

// --- The exit status, and which machine is started.

class ExitStatus : public testing::TestWithParam<int> {};

TEST_P(ExitStatus, IsTheMachines) {
  RuntimeHome home = home_with_fake_vm(kWendriskSettings);
  std::vector<EnvironmentSetting> environment = quiet_environment();
  environment.push_back({"FAKE_VM_EXIT_STATUS", std::to_string(GetParam())});

  ProcessResult result = run_launcher(home.program("wendrisk"), plain({"wendrisk", "x"}), environment);

  EXPECT_EQ(result.exit_status, GetParam());
}

// 255 is the largest status that WEXITSTATUS can give back on Linux.
INSTANTIATE_TEST_SUITE_P(Statuses, ExitStatus, testing::Values(0, 1, 42, 255));

// The launcher sits in one home and the machine in another, so each test decides through JAVA_HOME
// or PATH whether and how it is found.
class VmChoice : public testing::Test {
 protected:
  void SetUp() override {
    home_.add_launcher(kFerrolt, kQuorlLibrary);
    other_.add_fake_vm();
  }

  // The changes come after the quiet settings and win over them. PATH is not among the quiet
  // settings, so a test that leaves it alone runs with the inherited one.
  ProcessResult run(std::vector<EnvironmentSetting> changes) {
    std::vector<EnvironmentSetting> environment = quiet_environment();
    append_settings(environment, changes);
    return run_launcher(home_.program("ferrolt"), plain({"ferrolt"}), environment);
  }

  static void append_settings(std::vector<EnvironmentSetting>& to, const std::vector<EnvironmentSetting>& more) {
    to.insert(to.end(), more.begin(), more.end());
  }

  // Gives an empty string when nothing was printed, so a launcher that found no machine fails the
  // comparison instead of reading past the end of the list.
  std::string first_output_line(const ProcessResult& result) {
    std::vector<std::string> lines = lines_of(result.output);
    return lines.empty() ? "" : lines[0];
  }

  RuntimeHome home_{"home"};    // no machine of its own
  RuntimeHome other_{"other"};  // a machine elsewhere
};

// The printed program path shows which machine was started, and the status 9 shows that its result
// came through.
TEST_F(VmChoice, JavaHomeWhenTheRuntimeHomeHasNone) {
  ProcessResult result = run({{"JAVA_HOME", other_.root().string()}, {"FAKE_VM_EXIT_STATUS", "9"}});
  EXPECT_EQ(first_output_line(result), "fake vm: program = " + other_.vm().string());
  EXPECT_EQ(result.exit_status, 9);
}

// PATH is replaced as a whole by the one folder. The machine is expected to be started by its full
// path there, not by the bare name.
TEST_F(VmChoice, ThePathWhenJavaHomeIsUnset) {
  ProcessResult result = run({{"PATH", other_.bin().string()}, {"FAKE_VM_EXIT_STATUS", "8"}});
  EXPECT_EQ(first_output_line(result), "fake vm: program = " + other_.vm().string());
  EXPECT_EQ(result.exit_status, 8);
}

// PATH is cut down to a folder of the test's own, so that a Java installed on the computer running
// the tests is not picked up. The single error line names the three places in turn: the runtime
// home, JAVA_HOME and PATH.
TEST_F(VmChoice, NoneAtAllIsOneLineAndAStatus) {
  ProcessResult result = run({{"PATH", home_.root().string()}});
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(result.errors, "zembrel: cannot start the Java virtual machine: no " + home_.vm().string() +
                               ", JAVA_HOME is not set, and no java" + kProgramSuffix + " on the PATH\n");
  EXPECT_EQ(result.exit_status, 127);
}

#ifdef TOOL_CLASSES_FOLDER
// --- End to end with the Java virtual machine and a tool class of the test's own.

class JavaVirtualMachine : public testing::TestWithParam<int> {};

TEST_P(JavaVirtualMachine, RunsTheToolWithItsArgumentsAndExitsWithItsStatus) {
  RuntimeHome home;
  home.add_launcher(kFerrolt, kQuorlLibrary);
  home.add_tool_classes(kToolClasses);
  std::vector<EnvironmentSetting> environment = quiet_environment();
  environment.push_back({"JAVA_HOME", kJdkHome});
  environment.push_back({"TOOL_EXIT_STATUS", std::to_string(GetParam())});

  ProcessResult result = run_launcher(home.program("ferrolt"), plain({"ferrolt", "a", "b c"}), environment);

  std::vector<std::string> expected = {"tool class path = " + class_path_of(kFerroltSettings, home),
                                       "tool argument[0] = a", "tool argument[1] = b c"};
  // Adds the standard error text to a failure, since that is where a machine that cannot start
  // would explain itself.
  EXPECT_EQ(lines_of(result.output), expected) << result.errors;
  EXPECT_EQ(result.exit_status, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Statuses, JavaVirtualMachine, testing::Values(0, 23));
#endif

// --- The launcher itself, seen through the recording stand-in of the library:
// the test variant has no program name and no launcher name of its own.

RuntimeHome probe_home() {
  // No machine is put in place: these tests expect the recorder's lines and nothing from a started
  // program.
  RuntimeHome home;
  home.add_launcher(kLauncherProbe, kRecorderLibrary);
  return home;
}

// The values restate probe/tool_settings.h, and the two must be changed together. The option
// behind the main class checks that the launcher passes its built-in arguments on in their given
// order, with -J still in front.
std::vector<std::string> probe_settings_lines(const std::string& fallback_name) {
  return {"recorder: builtin_argv count = 3",
          "recorder: builtin_argv[0] = -J-Dprobe=1",
          "recorder: builtin_argv[1] = probe.Main",
          "recorder: builtin_argv[2] = -J-Xss2m",
          "recorder: class_path count = 1",
          "recorder: class_path[0] = /probe.jar",
          "recorder: full_version = 0.1.2_3-b4",
          "recorder: short_version = 0.1",
          "recorder: program_name = " + fallback_name,
          "recorder: launcher_name = " + fallback_name,
          "recorder: flags = 1 0 0, last value = 0"};
}

// The order follows from the data: the line must be split before arguments can be counted, and the
// count gives the size of the block to allocate.
const std::string kCallsInOrder =
    "recorder: calls = QUORL_CmdToArgs QUORL_GetStdArgc QUORL_MemAlloc QUORL_GetStdArgs QUORL_Launch";

// An empty debug value turns the listing on here.
TEST(LauncherProbe, CallsTheLibraryInOrderAndFallsBackToTheFirstArgument) {
  RuntimeHome home = probe_home();
  CommandLine command_line = plain({"launcher_probe", "a", "b"});

  ProcessResult result = run_launcher(home.program("launcher_probe"), command_line, debug_environment(""));

  std::vector<std::string> expected = launcher_listing(command_line.argv);
  // Three arguments need four pointers, the last for the null entry: 32 bytes where a pointer has
  // 8. The vector passed to QUORL_Launch must be that very block, and its entries must point to
  // the text in the library's records.
  append(expected, {kCallsInOrder, "recorder: command line = launcher_probe a b",
                    "recorder: allocated = " + std::to_string(4 * sizeof(void*)) + " bytes",
                    "recorder: argc = 3", "recorder: argv is the allocated block = yes",
                    "recorder: argv[0] = launcher_probe (the record's text)", "recorder: argv[1] = a (the record's text)",
                    "recorder: argv[2] = b (the record's text)", "recorder: argv[3] = NULL"});
  append(expected, probe_settings_lines("launcher_probe"));
  EXPECT_EQ(lines_of(result.output), expected);
  EXPECT_EQ(result.exit_status, 0);
}

// The command line still holds two arguments, but the limit makes the recorder report none. The
// launcher must then allocate room for one pointer and set it to null.
TEST(LauncherProbe, ANullEntryIsTheWholeVectorWhenThereAreNoArguments) {
  RuntimeHome home = probe_home();
  std::vector<EnvironmentSetting> environment = quiet_environment();
  environment.push_back({"RECORDER_ARGUMENT_LIMIT", "0"});

  ProcessResult result = run_launcher(home.program("launcher_probe"), plain({"launcher_probe", "a"}), environment);

  std::vector<std::string> expected = {kCallsInOrder, "recorder: command line = launcher_probe a",
                                       "recorder: allocated = " + std::to_string(sizeof(void*)) + " bytes",
                                       "recorder: argc = 0", "recorder: argv is the allocated block = yes",
                                       "recorder: argv[0] = NULL"};
  // With no first argument to fall back to, both names are passed on as null.
  append(expected, probe_settings_lines("NULL"));
  EXPECT_EQ(lines_of(result.output), expected);
}

class LauncherProbeStatus : public testing::TestWithParam<int> {};

// The recorder starts no machine, so the status checked here is the return value of QUORL_Launch
// alone.
TEST_P(LauncherProbeStatus, IsWhatLaunchReturns) {
  RuntimeHome home = probe_home();
  std::vector<EnvironmentSetting> environment = quiet_environment();
  environment.push_back({"RECORDER_EXIT_STATUS", std::to_string(GetParam())});

  ProcessResult result = run_launcher(home.program("launcher_probe"), plain({"launcher_probe"}), environment);

  EXPECT_EQ(result.exit_status, GetParam());
}

// 200 checks that a status above 127 comes back unchanged.
INSTANTIATE_TEST_SUITE_P(Statuses, LauncherProbeStatus, testing::Values(0, 5, 200));

}  // namespace
}  // namespace launcher_tests
