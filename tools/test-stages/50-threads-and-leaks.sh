#!/usr/bin/env bash
# Threads and leaks.
#  1. The whole JDK's class files rewritten from every core at once under
#     ThreadSanitizer, each result byte-identical to the single-threaded run
#     (tests/threads, built in build/tsan). A canary with a data race must
#     fail there first, so that the sanitizer is known to be on.
#  2. The same under AddressSanitizer with LeakSanitizer, plus truncated
#     copies of every class, so that the successful path, the path that hands
#     back nothing and the malformed path all end without a leaked block
#     (build/lsan). A canary that leaks on purpose must fail there first, so
#     that leak detection is known to be on.
#  3. The whole test suite of the debug build (build/debug, as stage 10
#     leaves it; built here if missing) run again with leak detection forced
#     on. Tests that switch it off for themselves are listed: each must be a
#     process of its own that runs a JVM (the agent's tests), whose memory
#     the leak checker cannot scan. A call that ends in a fatal error leaks
#     nothing and is checked like any other.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
jobs="${VELLOX_JOBS:-$(nproc)}"
classes="$(bash fuzz/jdk-classes.sh)"
status=0

echo "--- threads: the JDK's classes from $jobs threads under ThreadSanitizer"
cmake -S tests/threads -B build/tsan -DVELLOX_THREADS_SANITIZER=thread \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/tsan -j "$jobs"
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1"
# A race on purpose first, so that the sanitizer is known to be watching.
if build/tsan/corpus_threads --race-canary >/dev/null 2>&1; then
  echo "ThreadSanitizer did not report the canary's race: the build is not instrumented"
  status=1
fi
build/tsan/corpus_threads --classes "$classes" --threads "$jobs" --rounds 2 || status=1

echo "--- leaks: the JDK's classes and truncated copies under LeakSanitizer"
cmake -S tests/threads -B build/lsan -DVELLOX_THREADS_SANITIZER=address \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/lsan -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:abort_on_error=0"
if build/lsan/corpus_threads --leak-canary >/dev/null 2>&1; then
  echo "LeakSanitizer did not report the canary's block: leak detection is off"
  status=1
fi
build/lsan/corpus_threads --classes "$classes" --threads "$jobs" --rounds 1 --malformed || status=1

echo "--- leaks: the debug build's unit suite with leak detection forced on"
debug="${VELLOX_LEAK_BUILD:-build/debug}"
if [ ! -f "$debug/CTestTestfile.cmake" ]; then
  cmake --preset debug
fi
# Up to date already after stage 10; built here when the stage runs alone.
cmake --build "$debug" -j "$jobs"
ctest --test-dir "$debug" --show-only=json-v1 > build/lsan/debug-tests.json
cmake -DTESTS_JSON=build/lsan/debug-tests.json -DOUT=build/lsan/debug-tests-no-leak-check.txt \
  -P tests/threads/leak_check_tests.cmake
if [ -s build/lsan/debug-tests-no-leak-check.txt ]; then
  echo "tests that switch leak detection off for themselves:"
  sed 's/^/  /' build/lsan/debug-tests-no-leak-check.txt
fi
ctest --test-dir "$debug" -j "$jobs" --output-on-failure || status=1
exit $status
