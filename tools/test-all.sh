#!/usr/bin/env bash
# The project's test command: installs what is missing, builds the native and
# the Windows targets, and runs every test stage in tools/test-stages/ in the
# order of their names, and fails when any of them failed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export VELLOX_JOBS="${VELLOX_JOBS:-$(nproc)}"

bash tools/install-deps.sh

failed=()
for stage in tools/test-stages/*.sh; do
  name="$(basename "$stage" .sh)"
  echo "=== stage $name"
  start=$(date +%s)
  if bash "$stage"; then
    echo "=== stage $name passed in $(( $(date +%s) - start )) s"
  else
    echo "=== stage $name FAILED after $(( $(date +%s) - start )) s"
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "failed stages: ${failed[*]}"
  exit 1
fi
echo "all stages passed"
