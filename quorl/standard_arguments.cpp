// The standard argument list of the process: what QUORL_CmdToArgs made of the
// last command line, as records that C callers can walk.
#include <cstdlib>
#include <new>

#include "command_line_splitting.h"
#include "memory.h"
#include "quorl.h"

namespace {

// One list per process (the launcher has a single thread): count records
// followed by a record whose text is null.
QUORL_StdArg* standard_arguments = nullptr;
int standard_argument_count = 0;

void release_standard_arguments() {
  if (standard_arguments == nullptr) return;
  for (int i = 0; i < standard_argument_count; ++i) std::free(standard_arguments[i].text);
  std::free(standard_arguments);
  standard_arguments = nullptr;
  standard_argument_count = 0;
}

QUORL_StdArg* make_records(const std::vector<quorl::SplitArgument>& split) {
  auto* records = static_cast<QUORL_StdArg*>(QUORL_MemAlloc((split.size() + 1) * sizeof(QUORL_StdArg)));
  for (size_t i = 0; i < split.size(); ++i) {
    records[i].text = quorl::duplicate_text(split[i].text);
    records[i].quoted = split[i].quoted ? 1 : 0;
  }
  records[split.size()] = QUORL_StdArg{nullptr, 0};
  return records;
}

}  // namespace

extern "C" QUORL_API int QUORL_CmdToArgs(const char* command_line) {
  try {
    auto split = quorl::split_command_line(command_line == nullptr ? "" : command_line);
    QUORL_StdArg* records = make_records(split);
    release_standard_arguments();
    standard_arguments = records;
    standard_argument_count = static_cast<int>(split.size());
    return standard_argument_count;
  } catch (const std::bad_alloc&) {
    quorl::exit_out_of_memory(0);
  }
}

extern "C" QUORL_API int QUORL_GetStdArgc(void) { return standard_argument_count; }

extern "C" QUORL_API QUORL_StdArg* QUORL_GetStdArgs(void) { return standard_arguments; }
