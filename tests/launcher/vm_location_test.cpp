// Which virtual machine program the library chooses, in folders of the test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform.h"
#include "vm_location.h"

namespace {

namespace fs = std::filesystem;

// Builds small folder trees for choose_vm, which receives the home, JAVA_HOME and the PATH as
// arguments, so the tests leave the environment of the process alone.
class ChooseVm : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::current_path() / "vm-location" / testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an earlier run left behind; an old bin/java would change the choice.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }

  // A folder, with a runnable bin/java (or java.exe) in it when asked.
  std::string folder(const std::string& name, bool with_vm) {
    fs::path path = root_ / name;
    fs::create_directories(path / "bin");
    // The bin folder exists either way, so a folder without a virtual machine lacks just the
    // program file.
    if (with_vm) write_program(path / "bin" / quorl::kVmProgramFile);
    return path.string();
  }

  std::string vm_of(const std::string& home) { return (fs::path(home) / "bin" / quorl::kVmProgramFile).string(); }

  static void write_program(const fs::path& path) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // permissions change.
    std::ofstream(path) << "#!/bin/sh\n";
    // Includes the execute permission, without which the file does not count as a virtual machine
    // outside Windows.
    fs::permissions(path, fs::perms::owner_all);
  }

  fs::path root_;
};

TEST_F(ChooseVm, TheRuntimeHomesOwnComesFirst) {
  std::string home = folder("home", true);
  std::string jdk = folder("jdk", true);
  EXPECT_EQ(quorl::choose_vm(home, jdk.c_str(), (jdk + "/bin").c_str()).program, vm_of(home));
}

TEST_F(ChooseVm, ThenJavaHome) {
  std::string home = folder("home", false);
  std::string jdk = folder("jdk", true);
  // A runnable program on the PATH as well shows that JAVA_HOME is preferred, not merely the only
  // candidate.
  std::string other = folder("other", true);
  EXPECT_EQ(quorl::choose_vm(home, jdk.c_str(), (other + "/bin").c_str()).program, vm_of(jdk));
}

TEST_F(ChooseVm, AJavaHomeWithoutAVmIsReportedNotPassedOver) {
  std::string home = folder("home", false);
  std::string jdk = folder("jdk", false);
  std::string other = folder("other", true);
  quorl::VmChoice choice = quorl::choose_vm(home, jdk.c_str(), (other + "/bin").c_str());
  EXPECT_FALSE(choice.found());
  EXPECT_NE(choice.missing_reason.find("JAVA_HOME is " + jdk), std::string::npos) << choice.missing_reason;
}

TEST_F(ChooseVm, ThenTheFirstOnThePathWhenJavaHomeIsUnsetOrEmpty) {
  std::string home = folder("home", false);
  std::string first = folder("first", true);
  std::string second = folder("second", true);
  // The entries in order: a folder that does not exist, an empty entry between two separators, a
  // bin folder without the program, and then two that have it. The first three must be skipped and
  // the fourth chosen.
  std::string path = (root_ / "missing").string() + quorl::kPathListSeparator + quorl::kPathListSeparator +
                     (home + "/bin") + quorl::kPathListSeparator + (first + "/bin") + quorl::kPathListSeparator +
                     (second + "/bin");
  // Built from the PATH entry itself and not with vm_of, because the entry keeps its forward
  // slash, which on Windows differs from the native separator.
  fs::path expected = fs::path(first + "/bin") / quorl::kVmProgramFile;
  EXPECT_EQ(quorl::choose_vm(home, nullptr, path.c_str()).program, expected.string());
  EXPECT_EQ(quorl::choose_vm(home, "", path.c_str()).program, expected.string());
}

TEST_F(ChooseVm, NoneAnywhereIsSaidInWords) {
  std::string home = folder("home", false);
  for (const char* path : {static_cast<const char*>(nullptr), "", "/no/such/folder"}) {
    quorl::VmChoice choice = quorl::choose_vm(home, nullptr, path);
    EXPECT_FALSE(choice.found());
    EXPECT_EQ(choice.missing_reason, "no " + vm_of(home) + ", JAVA_HOME is not set, and no " +
                                         quorl::kVmProgramFile + " on the PATH");
  }
}

#ifndef _WIN32
TEST_F(ChooseVm, AFileThatCannotBeRunIsNoVm) {
  std::string home = folder("home", true);
  // Takes away the execute permission, so the program in the home is passed over in favour of the
  // one in JAVA_HOME.
  fs::permissions(vm_of(home), fs::perms::owner_read | fs::perms::owner_write);
  std::string jdk = folder("jdk", true);
  EXPECT_EQ(quorl::choose_vm(home, jdk.c_str(), nullptr).program, vm_of(jdk));
  std::string folder_named_java = folder("folder-named-java", false);
  // A folder normally has execute permission too, so the choice must also check that java is a
  // file.
  fs::create_directories(vm_of(folder_named_java));
  EXPECT_FALSE(quorl::choose_vm(folder_named_java, nullptr, nullptr).found());
}
#endif

}  // namespace
