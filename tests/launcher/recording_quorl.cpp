// A recording stand-in for the launcher library, linked by the test variant
// of the launcher. It keeps the order of the five calls and what passed
// through them, and QUORL_Launch prints that record on standard output, so
// that a test can check how the launcher itself behaves: the calls in their
// order, once each; the size it allocates; a vector that is the allocated
// block, holds the records' own texts and ends in null; its arguments; and
// that its exit status is whatever QUORL_Launch returns
// (RECORDER_EXIT_STATUS). RECORDER_ARGUMENT_LIMIT keeps only that many
// arguments of the command line, down to none.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quorl.h"

namespace {

struct Record {
  std::vector<std::string> calls;
  std::string command_line;
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<QUORL_StdArg> arguments;  // then a terminating record
  void* allocated_block = nullptr;
  size_t allocated_size = 0;
};

Record& record() {
  static Record* the_record = new Record;  // kept for the life of the process
  return *the_record;
}

char* keep_text(const std::string& text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  text.copy(copy.get(), text.size());
  copy[text.size()] = '\0';
  record().texts.push_back(std::move(copy));
  return record().texts.back().get();
}

// Blanks separate the arguments; the test variant is started only with
// arguments that need no quoting.
std::vector<std::string> split_at_blanks(const std::string& line) {
  std::vector<std::string> words;
  size_t start = line.find_first_not_of(" \t");
  while (start != std::string::npos) {
    size_t end = line.find_first_of(" \t", start);
    words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
  }
  return words;
}

const char* shown(const char* text) { return text == nullptr ? "NULL" : text; }

void print_list(const char* name, int count, const char* const* entries) {
  std::printf("recorder: %s count = %d\n", name, count);
  for (int i = 0; i < count; ++i) std::printf("recorder: %s[%d] = %s\n", name, i, shown(entries[i]));
}

void print_vector(int argc, char** argv) {
  std::printf("recorder: argc = %d\n", argc);
  std::printf("recorder: argv is the allocated block = %s\n", static_cast<void*>(argv) == record().allocated_block ? "yes" : "no");
  for (int i = 0; i < argc; ++i) {
    bool own_text = i < static_cast<int>(record().arguments.size()) && argv[i] == record().arguments[i].text;
    std::printf("recorder: argv[%d] = %s (%s)\n", i, shown(argv[i]), own_text ? "the record's text" : "a copy");
  }
  std::printf("recorder: argv[%d] = %s\n", argc, argv[argc] == nullptr ? "NULL" : "not NULL");
}

int number_from_environment(const char* name, int otherwise) {
  const char* value = std::getenv(name);
  return value == nullptr ? otherwise : std::atoi(value);
}

}  // namespace

extern "C" QUORL_API int QUORL_CmdToArgs(const char* command_line) {
  record().calls.push_back("QUORL_CmdToArgs");
  record().command_line = command_line;
  std::vector<std::string> words = split_at_blanks(command_line);
  size_t limit = static_cast<size_t>(number_from_environment("RECORDER_ARGUMENT_LIMIT", static_cast<int>(words.size())));
  if (words.size() > limit) words.resize(limit);
  for (const std::string& word : words) record().arguments.push_back(QUORL_StdArg{keep_text(word), 0});
  record().arguments.push_back(QUORL_StdArg{nullptr, 0});
  return static_cast<int>(words.size());
}

extern "C" QUORL_API int QUORL_GetStdArgc(void) {
  record().calls.push_back("QUORL_GetStdArgc");
  return static_cast<int>(record().arguments.size()) - 1;
}

extern "C" QUORL_API void* QUORL_MemAlloc(size_t size) {
  record().calls.push_back("QUORL_MemAlloc");
  record().allocated_size = size;
  record().allocated_block = std::malloc(size == 0 ? 1 : size);
  return record().allocated_block;
}

extern "C" QUORL_API QUORL_StdArg* QUORL_GetStdArgs(void) {
  record().calls.push_back("QUORL_GetStdArgs");
  return record().arguments.data();
}

extern "C" QUORL_API int QUORL_Launch(int argc, char** argv, int builtin_argc, const char* const* builtin_argv,
                                      int class_path_count, const char* const* class_path,
                                      const char* full_version, const char* short_version,
                                      const char* program_name, const char* launcher_name, unsigned char flag_1,
                                      unsigned char flag_2, unsigned char flag_3, int last_value) {
  record().calls.push_back("QUORL_Launch");
  std::printf("recorder: calls =");
  for (const std::string& call : record().calls) std::printf(" %s", call.c_str());
  std::printf("\nrecorder: command line = %s\n", record().command_line.c_str());
  std::printf("recorder: allocated = %llu bytes\n", static_cast<unsigned long long>(record().allocated_size));
  print_vector(argc, argv);
  print_list("builtin_argv", builtin_argc, builtin_argv);
  print_list("class_path", class_path_count, class_path);
  std::printf("recorder: full_version = %s\n", shown(full_version));
  std::printf("recorder: short_version = %s\n", shown(short_version));
  std::printf("recorder: program_name = %s\n", shown(program_name));
  std::printf("recorder: launcher_name = %s\n", shown(launcher_name));
  std::printf("recorder: flags = %u %u %u, last value = %d\n", static_cast<unsigned>(flag_1),
              static_cast<unsigned>(flag_2), static_cast<unsigned>(flag_3), last_value);
  return number_from_environment("RECORDER_EXIT_STATUS", 0);
}
