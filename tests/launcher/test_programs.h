// Where the build put the programs and libraries under test (the build
// passes the paths in as definitions).
#ifndef LAUNCHER_TESTS_TEST_PROGRAMS_H
#define LAUNCHER_TESTS_TEST_PROGRAMS_H

namespace launcher_tests {

inline constexpr const char* kFerrolt = FERROLT_PROGRAM;
inline constexpr const char* kWendrisk = WENDRISK_PROGRAM;
inline constexpr const char* kLauncherProbe = LAUNCHER_PROBE_PROGRAM;
inline constexpr const char* kQuorlLibrary = QUORL_LIBRARY;
inline constexpr const char* kRecorderLibrary = RECORDER_LIBRARY;
inline constexpr const char* kFakeVm = FAKE_VM_PROGRAM;
#ifdef TOOL_CLASSES_FOLDER
// Only the native build has a virtual machine to run the tool's classes.
inline constexpr const char* kToolClasses = TOOL_CLASSES_FOLDER;
inline constexpr const char* kJdkHome = JDK_HOME;
#endif

}  // namespace launcher_tests

#endif  // LAUNCHER_TESTS_TEST_PROGRAMS_H
