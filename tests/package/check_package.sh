#!/usr/bin/env bash
# The installed package, seen from outside the source tree: installs a build
# into a temporary prefix, moves the prefix (it must be relocatable), builds
# the example consumer against it alone, once through the CMake package and
# once through pkg-config, runs the consumer on a javac-compiled class and
# runs the rewritten class under java with the tracker class of this folder.
# With a Windows build too, does the same with the cross build, runs the
# consumers under Wine on the same class file and compares their results with
# the Linux consumer's: the rewritten class byte for byte, the printed report
# and messages up to line ends (Windows writes CRLF).
#
#   check_package.sh NATIVE_BUILD [WINDOWS_BUILD] WORK_DIR
#
# Installs the component "vellox" (the library's package) of each build, so
# only the library needs to be built. NATIVE_BUILD must be built without
# sanitizers: the consumer is not.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source_dir="$(cd "$here/../.." && pwd)"
if [ $# = 2 ]; then
  native_build="$(cd "$1" && pwd)"; windows_build=""; work="$2"
elif [ $# = 3 ]; then
  native_build="$(cd "$1" && pwd)"; windows_build="$(cd "$2" && pwd)"; work="$3"
else
  echo "usage: $0 NATIVE_BUILD [WINDOWS_BUILD] WORK_DIR" >&2
  exit 2
fi
jobs="${VELLOX_JOBS:-$(nproc)}"
warnings="-std=c99 -Wall -Wextra -Wpedantic -Werror"

failures=0
pass() { echo "ok: $*"; }
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Runs a build step quietly, showing its output only when it fails.
quietly() {
  local log="$work/last-step.log"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    return 1
  fi
}

rm -rf "$work"
mkdir -p "$work"
work="$(cd "$work" && pwd)"

# The consumer's sources, copied out of the tree so that nothing of the
# tree can be found from them.
cp -r "$source_dir/examples" "$work/example"
mkdir -p "$work/classes"
javac -d "$work/classes" "$here"/probe/*.java
# A source file beside the classes, for the case of a file that is no class file.
cp "$here/probe/Tracker.java" "$work/classes/probe/"
pass "javac compiled the probe classes"

# Installs a build into a prefix, then moves the prefix elsewhere.
install_moved() {
  local build=$1 prefix=$2
  quietly cmake --install "$build" --prefix "$prefix.staged" --component vellox
  mv "$prefix.staged" "$prefix"
  # No installed text may name the build tree, the sources or the prefix
  # it was installed into.
  local named
  named=$(grep -rlI -e "$build" -e "$source_dir" -e "$prefix.staged" "$prefix" || true)
  if [ -n "$named" ]; then fail "installed files name the build machine's paths: $named"; fi
}

expect_file() {
  if [ -f "$1" ]; then pass "installed ${1#$work/}"; else fail "not installed: ${1#$work/}"; fi
}

# Runs one consumer case in a fresh copy of the classes:
#   run_case DIR COMMAND... ; leaves DIR/stdout, DIR/stderr, DIR/status.
run_case() {
  local dir=$1
  shift
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  cp -r "$work/classes" "$dir"
  local status=0
  (cd "$dir" && "$@" >stdout 2>stderr) || status=$?
  echo "$status" >"$dir/status"
}

# The cases every consumer runs: a class to rewrite, a class that needs no
# change, a file that is not a class file, a file that does not exist.
tracker_options=(-n 42 -call enter -return leave -newarray array probe/Tracker)
run_consumer() {
  local name=$1
  shift
  run_case "$work/run/$name/rewrite" "$@" "${tracker_options[@]}" probe/Greeter.class
  run_case "$work/run/$name/interface" "$@" "${tracker_options[@]}" probe/Shape.class
  run_case "$work/run/$name/not-a-class" "$@" "${tracker_options[@]}" probe/Tracker.java
  run_case "$work/run/$name/missing" "$@" "${tracker_options[@]}" probe/Missing.class
}

# Checks the results of one consumer against what is expected of every one.
check_consumer() {
  local name=$1 run="$work/run/$1"
  local status
  status=$(cat "$run/rewrite/status")
  if [ "$status" = 0 ] && [ -f "$run/rewrite/probe/Greeter.rewritten.class" ]; then
    pass "$name rewrote probe/Greeter.class"
  else
    fail "$name did not rewrite probe/Greeter.class (status $status): $(cat "$run/rewrite/stderr")"
    return
  fi
  if tr -d '\r' <"$run/rewrite/stdout" | sed -n '2,6p' | diff -u "$here/expected-methods.txt" - >&2; then
    pass "$name printed the method list"
  else
    fail "$name printed another method list"
  fi
  expect_case "$name" interface 3 stdout "probe/Shape.class: probe/Shape needs no change"
  expect_case "$name" not-a-class 2 stderr "rewrite_class: probe/Tracker.java is not a class file"
  expect_case "$name" missing 1 stderr "rewrite_class: cannot open probe/Missing.class"
}

expect_case() {
  local name=$1 case=$2 status=$3 stream=$4 message=$5 run="$work/run/$1/$2"
  local actual
  actual=$(cat "$run/status")
  if [ "$actual" = "$status" ] && tr -d '\r' <"$run/$stream" | grep -qF "$message"; then
    pass "$name: $case gives status $status and \"$message\""
  else
    fail "$name: $case gave status $actual, stdout: $(cat "$run/stdout") stderr: $(cat "$run/stderr")"
  fi
}

# The rewritten class under the JVM, which verifies it: its log must show
# every tracker call in the order the program makes them.
check_java_run() {
  local name=$1 classes="$work/java/$1"
  rm -rf "$classes"
  mkdir -p "$classes/probe"
  cp "$work/classes/probe/Tracker.class" "$classes/probe/"
  cp "$work/run/$name/rewrite/probe/Greeter.rewritten.class" "$classes/probe/Greeter.class"
  if java -cp "$classes" probe.Greeter >"$classes/trace" 2>&1 &&
      diff -u "$here/expected-trace.txt" "$classes/trace" >&2; then
    pass "java ran the class rewritten by $name with the expected tracker calls"
  else
    fail "java run of the class rewritten by $name: $(cat "$classes/trace")"
  fi
}

# Two consumers must agree: the same rewritten bytes, the same report and
# messages (up to line ends) and the same statuses.
compare_consumers() {
  local reference=$1 other=$2 case stream
  if cmp -s "$work/run/$reference/rewrite/probe/Greeter.rewritten.class" \
            "$work/run/$other/rewrite/probe/Greeter.rewritten.class"; then
    pass "$other wrote the same bytes as $reference"
  else
    fail "$other wrote other bytes than $reference"
  fi
  local differences=0
  for case in rewrite interface not-a-class missing; do
    for stream in stdout stderr status; do
      if ! diff -u <(tr -d '\r' <"$work/run/$reference/$case/$stream") \
                   <(tr -d '\r' <"$work/run/$other/$case/$stream") >&2; then
        fail "$other differs from $reference in $case/$stream"
        differences=$((differences + 1))
      fi
    done
  done
  if [ $differences = 0 ]; then pass "$other reported the same as $reference"; fi
}

# --- Linux -----------------------------------------------------------------
linux="$work/linux"
install_moved "$native_build" "$linux"
expect_file "$linux/include/vellox.h"
expect_file "$linux/lib/libvellox.so.1.0.0"
expect_file "$linux/lib/cmake/vellox/vellox-config.cmake"
expect_file "$linux/lib/cmake/vellox/vellox-config-version.cmake"
expect_file "$linux/lib/pkgconfig/vellox.pc"
if [ "$(readlink "$linux/lib/libvellox.so")" = libvellox.so.1 ] &&
    [ "$(readlink "$linux/lib/libvellox.so.1")" = libvellox.so.1.0.0 ] &&
    readelf -d "$linux/lib/libvellox.so.1.0.0" | grep -q 'SONAME.*\[libvellox\.so\.1\]'; then
  pass "libvellox.so.1.0.0 has the SONAME libvellox.so.1 and its links"
else
  fail "SONAME or links of the installed library: $(ls -l "$linux/lib"; readelf -d "$linux/lib/libvellox.so.1.0.0" | grep SONAME)"
fi

# With find_package: the imported target brings the include folder and the
# library; CMake sets the run path to the library's folder.
if quietly cmake -S "$work/example" -B "$work/build/linux-cmake" -DCMAKE_BUILD_TYPE=Release \
      "-DCMAKE_C_FLAGS=$warnings" "-DCMAKE_PREFIX_PATH=$linux" &&
   quietly cmake --build "$work/build/linux-cmake" -j "$jobs"; then
  pass "built the consumer with find_package(vellox)"
  run_consumer linux-cmake "$work/build/linux-cmake/rewrite_class"
  check_consumer linux-cmake
  check_java_run linux-cmake
else
  fail "could not build the consumer with find_package(vellox)"
fi

# The version file: a request for another major version must be refused.
mkdir -p "$work/version-check"
cat >"$work/version-check/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(version_check LANGUAGES NONE)
find_package(vellox ${WANTED} REQUIRED)
CMAKE
if quietly cmake -S "$work/version-check" -B "$work/build/version-1" -DWANTED=1.0 "-DCMAKE_PREFIX_PATH=$linux" &&
   ! cmake -S "$work/version-check" -B "$work/build/version-2" -DWANTED=2.0 "-DCMAKE_PREFIX_PATH=$linux" >/dev/null 2>&1; then
  pass "the package accepts version 1.0 and refuses 2.0"
else
  fail "the version file accepts the wrong versions"
fi

# With pkg-config, and nothing but the installed prefix in its search path.
pc_flags=$(PKG_CONFIG_LIBDIR="$linux/lib/pkgconfig" pkg-config --cflags --libs vellox)
mkdir -p "$work/build/linux-pkgconfig"
if quietly cc $warnings -o "$work/build/linux-pkgconfig/rewrite_class" "$work/example/rewrite_class.c" $pc_flags; then
  pass "built the consumer with pkg-config ($pc_flags)"
  run_consumer linux-pkgconfig env "LD_LIBRARY_PATH=$linux/lib" "$work/build/linux-pkgconfig/rewrite_class"
  check_consumer linux-pkgconfig
  compare_consumers linux-cmake linux-pkgconfig
else
  fail "could not build the consumer with pkg-config"
fi

# --- Windows ---------------------------------------------------------------
if [ -n "$windows_build" ]; then
  windows="$work/windows"
  install_moved "$windows_build" "$windows"
  expect_file "$windows/include/vellox.h"
  expect_file "$windows/bin/vellox.dll"
  expect_file "$windows/lib/libvellox.dll.a"
  expect_file "$windows/lib/cmake/vellox/vellox-config.cmake"
  expect_file "$windows/lib/cmake/vellox/vellox-config-version.cmake"
  expect_file "$windows/lib/pkgconfig/vellox.pc"

  # The consumers run in the Windows build's own Wine prefix, with the
  # environment its tests have; its server is stopped again at the end.
  export WINEPREFIX="$windows_build/wine-prefix" WINEDEBUG=-all
  export WINEDLLOVERRIDES='winemenubuilder.exe,mscoree,mshtml=d'
  quietly bash "$source_dir/cmake/wine-prefix.sh" setup
  trap 'bash "$source_dir/cmake/wine-prefix.sh" stop' EXIT

  # A cross build's package search stays inside the MinGW root; vellox_DIR
  # names the package folder directly.
  if quietly cmake -S "$work/example" -B "$work/build/windows-cmake" -DCMAKE_BUILD_TYPE=Release \
        --toolchain "$source_dir/cmake/mingw-w64-x86_64.cmake" \
        "-DCMAKE_C_FLAGS=$warnings" "-Dvellox_DIR=$windows/lib/cmake/vellox" &&
     quietly cmake --build "$work/build/windows-cmake" -j "$jobs"; then
    pass "built the Windows consumer with find_package(vellox)"
    # The build copied vellox.dll beside the program, where Windows looks first.
    run_consumer windows-cmake wine "$work/build/windows-cmake/bin/rewrite_class.exe"
    check_consumer windows-cmake
    compare_consumers linux-cmake windows-cmake
  else
    fail "could not build the Windows consumer with find_package(vellox)"
  fi

  pc_flags=$(PKG_CONFIG_LIBDIR="$windows/lib/pkgconfig" pkg-config --cflags --libs vellox)
  mkdir -p "$work/build/windows-pkgconfig"
  if quietly x86_64-w64-mingw32-gcc-posix $warnings -o "$work/build/windows-pkgconfig/rewrite_class.exe" \
        "$work/example/rewrite_class.c" $pc_flags; then
    pass "built the Windows consumer with pkg-config ($pc_flags)"
    # Here the DLL stays in the prefix, found through the search path.
    run_consumer windows-pkgconfig env "WINEPATH=Z:${windows//\//\\}\\bin" \
      wine "$work/build/windows-pkgconfig/rewrite_class.exe"
    check_consumer windows-pkgconfig
    compare_consumers linux-cmake windows-pkgconfig
  else
    fail "could not build the Windows consumer with pkg-config"
  fi
fi

if [ $failures -ne 0 ]; then
  echo "$failures package checks failed" >&2
  exit 1
fi
echo "all package checks passed"
