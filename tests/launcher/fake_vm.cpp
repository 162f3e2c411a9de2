// Stands in for the virtual machine program (bin/java) in a test runtime
// home: it prints the argument vector it received, as its C runtime split it,
// and ends with the status named by FAKE_VM_EXIT_STATUS (0 when unset).
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  std::printf("fake vm: program = %s\n", argc > 0 ? argv[0] : "");
  for (int i = 1; i < argc; ++i) std::printf("fake vm: argument[%d] = %s\n", i, argv[i]);
  const char* status = std::getenv("FAKE_VM_EXIT_STATUS");
  return status == nullptr ? 0 : std::atoi(status);
}
