// Leak checks inside a test process, by LeakSanitizer's recoverable check:
// a case can tell that it left a block that nothing points to any more, at
// the moment it ends, and the process goes on to the next case.
#ifndef VLXTEST_LEAK_CHECK_H
#define VLXTEST_LEAK_CHECK_H

namespace vlxtest {

// True when the process runs under LeakSanitizer with leak detection on: a
// block lost on purpose is found (its report goes to standard error, then
// the block is freed). False in a build without it (the Windows build, the
// release build) or with detect_leaks=0, where blocks_leaked finds nothing.
bool leak_detection_works();

// True when LeakSanitizer finds a block that nothing points to; the report
// goes to standard error.
bool blocks_leaked();

}  // namespace vlxtest

#endif  // VLXTEST_LEAK_CHECK_H
