#!/usr/bin/env bash
# Native build with AddressSanitizer and UndefinedBehaviorSanitizer; every ctest test.
set -euo pipefail
cmake --preset debug
cmake --build --preset debug -j "${VELLOX_JOBS:-$(nproc)}"
ctest --preset debug -j "${VELLOX_JOBS:-$(nproc)}"
