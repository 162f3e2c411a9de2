/*
 * Gives each test a folder of its own under the working directory, which the constructor empties
 * and the add functions then fill with copies.
 */
#include "runtime_home.h"

#include <gtest/gtest.h>

#include "test_programs.h"

namespace launcher_tests {

namespace fs = std::filesystem;

// Needs a running test, since current_test_info() is null outside one.
RuntimeHome::RuntimeHome(const std::string& variant) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(test->test_suite_name()) + "." + test->name() + "." + variant;
  for (char& c : name) {
    // Names of parameterized tests contain slashes, which would otherwise create nested folders.
    if (c == '/') c = '_';
  }
  root_ = fs::current_path() / "homes" / name;
  fs::remove_all(root_);
  fs::create_directories(bin());
}

void RuntimeHome::add_launcher(const fs::path& launcher, const fs::path& library) {
  fs::copy_file(launcher, bin() / launcher.filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(library, bin() / library.filename(), fs::copy_options::overwrite_existing);
}

void RuntimeHome::add_fake_vm() { fs::copy_file(kFakeVm, vm(), fs::copy_options::overwrite_existing); }

void RuntimeHome::add_tool_classes(const fs::path& classes) {
  fs::copy(classes, root_ / "classes", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

std::string RuntimeHome::class_path_entry(const std::string& entry) const {
  std::string native = entry;
#ifdef _WIN32
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
#endif
  // Plain concatenation: joining with the path operator would drop the root folder, as the entry
  // begins with a slash.
  return root_.string() + native;
}

}  // namespace launcher_tests
