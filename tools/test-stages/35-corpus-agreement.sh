#!/usr/bin/env bash
# Native and Windows agreement on the JDK's classes: the Windows runner's
# bundle of new images (test corpus_windows_sample of the Windows build, run
# under Wine by stage 30) must equal, byte for byte, what the native release
# build makes of the same classes. The builds are those of the earlier
# stages; building again only makes sure they are complete when this stage
# runs alone, and the Windows test runs again when its bundle is missing or
# older than the Windows library or runner.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
jobs="${VELLOX_JOBS:-$(nproc)}"
# The selection of corpus_windows_sample (tests/corpus/CMakeLists.txt).
every=4

for preset in release windows; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" --target vellox_corpus_runner >/dev/null
done

corpus=build/windows/tests/corpus
windows_bundle="$corpus/agreement-windows.bundle"
if [ ! -f "$windows_bundle" ] || [ "$windows_bundle" -ot build/windows/bin/vellox.dll ] ||
   [ "$windows_bundle" -ot build/windows/bin/vellox_corpus_runner.exe ]; then
  ctest --test-dir build/windows -R '^corpus_windows_sample$' --output-on-failure
fi

native_runner="$(cat build/release/tests/corpus/runner-path.txt)"
native_bundle=build/release/tests/corpus/agreement-native.bundle
"$native_runner" --classes "$corpus/jdk-classes" --every "$every" --bundle "$native_bundle"
"$native_runner" --compare "$native_bundle" "$windows_bundle"
