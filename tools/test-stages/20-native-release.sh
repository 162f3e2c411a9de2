#!/usr/bin/env bash
# Native release build; every ctest test. Without sanitizers the export and
# dependency check is strict: libc is the only library libvellox.so may need.
set -euo pipefail
cmake --preset release
cmake --build --preset release -j "${VELLOX_JOBS:-$(nproc)}"
ctest --preset release -j "${VELLOX_JOBS:-$(nproc)}"
