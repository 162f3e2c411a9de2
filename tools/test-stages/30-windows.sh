#!/usr/bin/env bash
# Windows x86-64 cross build with MinGW-w64; every ctest test, the programs
# under Wine in the build's own prefix (build/windows/wine-prefix).
set -euo pipefail
cmake --preset windows
cmake --build --preset windows -j "${VELLOX_JOBS:-$(nproc)}"
ctest --preset windows -j "${VELLOX_JOBS:-$(nproc)}"
