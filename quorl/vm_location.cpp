/*
 * Finds the machine program by building candidate paths and testing each with is_runnable_file.
 * The result travels in a VmChoice, where an empty program means failure and missing_reason then
 * holds the text for the user. The home that runtime_home_of derives from the executable's path is
 * what choose_vm takes as its first candidate; nothing is kept between calls.
 */
#include "vm_location.h"

#include "platform.h"

namespace quorl {
namespace {

std::string vm_in_bin_folder(std::string_view folder) {
  std::string path(folder);
  // An empty folder gets no separator, since adding one would turn a relative "bin" into one at
  // the root.
  if (!path.empty() && !is_folder_separator(path.back())) path += kFolderSeparator;
  return path + "bin" + kFolderSeparator + kVmProgramFile;
}

std::string vm_on_search_path(std::string_view search_path) {
  while (!search_path.empty()) {
    size_t end = search_path.find(kPathListSeparator);
    std::string_view folder = search_path.substr(0, end);
    // The rest is taken before any entry can be skipped, so that the loop always advances; after
    // the last entry it is empty and ends the loop.
    search_path = end == std::string_view::npos ? std::string_view() : search_path.substr(end + 1);
#ifdef _WIN32
    // Windows allows a PATH entry in quotes (for a folder with a ';').
    if (folder.size() >= 2 && folder.front() == '"' && folder.back() == '"') folder = folder.substr(1, folder.size() - 2);
#endif
    // Besides skipping the entry, this keeps candidate.back() below from being called on an empty
    // string.
    if (folder.empty()) continue;
    std::string candidate(folder);
    if (!is_folder_separator(candidate.back())) candidate += kFolderSeparator;
    candidate += kVmProgramFile;
    if (is_runnable_file(candidate)) return candidate;
  }
  return "";
}

}  // namespace

std::string runtime_home_of(std::string_view executable_path) {
  std::string_view folder = executable_path;
  for (int level = 0; level < 2; ++level) {  // the program's folder, then the one above
    // "/rt/bin/tool" is cut to "/rt/bin", then to "/rt"; "/bin/tool" ends as "".
    size_t separator = folder.find_last_of(kFolderSeparator == '/' ? "/" : "\\/");
    if (separator == std::string_view::npos) return "";
    folder = folder.substr(0, separator);
  }
  return std::string(folder);
}

VmChoice choose_vm(const std::string& runtime_home, const char* java_home, const char* search_path) {
  VmChoice choice;
  if (!runtime_home.empty()) {
    std::string bundled = vm_in_bin_folder(runtime_home);
    if (is_runnable_file(bundled)) {
      choice.program = bundled;
      return choice;
    }
  }
  if (java_home != nullptr && *java_home != '\0') {
    std::string configured = vm_in_bin_folder(java_home);
    if (is_runnable_file(configured)) {
      choice.program = configured;
    } else {
      choice.missing_reason = "JAVA_HOME is " + std::string(java_home) + ", but " + configured + " is not a program";
    }
    return choice;
  }
  choice.program = vm_on_search_path(search_path == nullptr ? "" : search_path);
  if (!choice.found()) {
    choice.missing_reason = (runtime_home.empty() ? std::string("no runtime home") : "no " + vm_in_bin_folder(runtime_home)) +
                            ", JAVA_HOME is not set, and no " + kVmProgramFile + " on the PATH";
  }
  return choice;
}

}  // namespace quorl
