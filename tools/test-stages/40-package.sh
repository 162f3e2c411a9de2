#!/usr/bin/env bash
# The installed package on both platforms: installs the library of the
# release and the Windows builds into temporary prefixes and builds and runs
# the example consumer against each (tests/package/check_package.sh). The
# builds are those of the earlier stages; building the library again only
# makes sure it is complete when this stage runs alone.
set -euo pipefail
jobs="${VELLOX_JOBS:-$(nproc)}"
for preset in release windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target vellox >/dev/null
done
bash tests/package/check_package.sh build/release build/windows build/package
