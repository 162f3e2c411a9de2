#!/usr/bin/env bash
# Line coverage of the library by fuzz_vellox's inputs: builds the target
# with clang's source-based coverage in build/fuzz-coverage, replays every
# input of each folder given (default fuzz/corpus/vellox) once, and prints
# llvm-cov's report of the library's sources (or of the files named by
# VELLOX_COVERAGE_FILES, e.g. "trampolines.cpp stack_map_frames.cpp"), one
# report per folder.
#   bash fuzz/coverage.sh [FOLDER...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz-coverage"
view="$root/build/fuzz-view"
mkdir -p "$view"
for part in CMakeLists.txt cmake instrument fuzz; do ln -sfn "$root/$part" "$view/$part"; done
flags="-fprofile-instr-generate -fcoverage-mapping"
CC=clang CXX=clang++ cmake -S "$view" -B "$build" -DVELLOX_FUZZ=ON -DVELLOX_BUILD_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j "${VELLOX_JOBS:-$(nproc)}" --target fuzz_vellox >/dev/null
bin="$build/fuzz/fuzz_vellox"

[ $# -gt 0 ] || set -- "$root/fuzz/corpus/vellox"
files=()
for name in ${VELLOX_COVERAGE_FILES:-}; do files+=("$view/instrument/$name"); done
[ ${#files[@]} -gt 0 ] || files=("$view"/instrument/*.cpp)
for folder in "$@"; do
  profiles="$build/profiles/$(basename "$folder")"
  rm -rf "$profiles"
  mkdir -p "$profiles"
  # One profile per process: libFuzzer replays the folder in one.
  LLVM_PROFILE_FILE="$profiles/replay-%p.profraw" "$bin" -detect_leaks=0 -rss_limit_mb=4096 \
    -max_len=1048576 -runs=0 "$folder" >"$profiles/replay.log" 2>&1
  llvm-profdata merge -sparse "$profiles"/*.profraw -o "$profiles/merged.profdata"
  echo "== $folder ($(ls "$folder" | wc -l) inputs)"
  llvm-cov report "$bin" -instr-profile="$profiles/merged.profdata" "${files[@]}"
done
