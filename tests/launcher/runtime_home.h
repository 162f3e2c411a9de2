// A runtime home of a test's own, laid out as an installed one: the launchers
// and the launcher library in bin/, and on request a stand-in virtual machine
// as bin/java and the tool's classes in classes/. The library finds the home
// from the launcher's own path, so every test gets copies of its own.
#ifndef LAUNCHER_TESTS_RUNTIME_HOME_H
#define LAUNCHER_TESTS_RUNTIME_HOME_H

#include <filesystem>
#include <string>

namespace launcher_tests {

#ifdef _WIN32
inline constexpr const char* kProgramSuffix = ".exe";
inline constexpr char kPathListSeparator = ';';
#else
inline constexpr const char* kProgramSuffix = "";
inline constexpr char kPathListSeparator = ':';
#endif

class RuntimeHome {
 public:
  // An empty home, named after the running test (and a variant of it).
  explicit RuntimeHome(const std::string& variant = "home");

  // Copies a launcher executable and the library it links into bin/.
  void add_launcher(const std::filesystem::path& launcher, const std::filesystem::path& library);
  // The stand-in virtual machine as bin/java.
  void add_fake_vm();
  void add_tool_classes(const std::filesystem::path& classes);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path bin() const { return root_ / "bin"; }
  std::filesystem::path program(const std::string& name) const { return bin() / (name + kProgramSuffix); }
  std::filesystem::path vm() const { return program("java"); }

  // root() + entry, as the library joins them ("/lib/x.jar" in the system's form).
  std::string class_path_entry(const std::string& entry) const;

 private:
  std::filesystem::path root_;
};

}  // namespace launcher_tests

#endif  // LAUNCHER_TESTS_RUNTIME_HOME_H
