#!/usr/bin/env bash
# Builds the benchmark in Release (build/bench-release) and runs it; every
# argument goes to vellox_bench (--help lists them). The JDK's class files
# are extracted once into build/bench-release/bench/bench-cache; the growth
# table and plot go to build/bench-release/bench-results.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-release"
mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target vellox_bench -j "${VELLOX_JOBS:-$(nproc)}"; } > "$log" 2>&1; then
  cat "$log"
  echo "run-benchmarks.sh: the build failed (log above, also in $log)" >&2
  exit 1
fi
cd "$build"
exec "$build/bench/vellox_bench" --out "$build/bench-results" "$@"
