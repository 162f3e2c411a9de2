#!/usr/bin/env bash
# Configures and builds the fuzz targets in build/fuzz with clang.
#
# The build reads a view of the source tree that holds only the top-level
# build files, cmake/, instrument/ and fuzz/: the fuzz targets need nothing
# else, and the test suites' build files (which need GoogleTest and a JDK)
# stay out of this clang build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
view="$root/build/fuzz-view"
mkdir -p "$view"
for part in CMakeLists.txt cmake instrument fuzz; do ln -sfn "$root/$part" "$view/$part"; done
CC=clang CXX=clang++ cmake -S "$view" -B "$root/build/fuzz" -DVELLOX_FUZZ=ON \
  -DVELLOX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/fuzz" -j "${VELLOX_JOBS:-$(nproc)}" --target fuzz_vellox fuzz_classname fuzz_vellox_slow
