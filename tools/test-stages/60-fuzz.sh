#!/usr/bin/env bash
# The fuzz targets (fuzz/): built with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer; every saved input and every past finding
# replayed; then each target fuzzed for a bounded time. Any crash, sanitizer
# report, leak, hang or out-of-memory fails the stage.
#   VELLOX_FUZZ_SECONDS  fuzzing time per target (default 120; 0 replays only)
#   VELLOX_FUZZ_SLOW_UNITS  the slow-unit stage (default 1; 0 leaves it out): the
#       saved inputs and the past slow units replayed by fuzz_vellox_slow,
#       which times every call on a class of at most 64 KB against its budget
#       (VELLOX_FUZZ_SLOW_MS, 10 ms; fuzz/slow_units.h), then fuzzed for VELLOX_FUZZ_SLOW_SECONDS (default
#       VELLOX_FUZZ_SECONDS); a unit over its budget fails the stage
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
seconds="${VELLOX_FUZZ_SECONDS:-120}"
jobs="${VELLOX_JOBS:-$(nproc)}"

bash fuzz/build-fuzz-targets.sh
bin="$root/build/fuzz/fuzz"
findings="$root/build/fuzz/findings"
rm -rf "$findings"
mkdir -p "$findings"
common=(-detect_leaks=1 -timeout=10 -rss_limit_mb=2048 -max_len=131072
        -dict="$root/fuzz/vellox.dict" -artifact_prefix="$findings/")

echo "--- replaying the saved corpora and the past findings"
"$bin/fuzz_vellox" "${common[@]}" -runs=0 fuzz/corpus/vellox
"$bin/fuzz_classname" "${common[@]}" -runs=0 fuzz/corpus/classname
# Each finding is named after the target it was found with.
for target in vellox classname; do
  mapfile -t cases < <(find fuzz/regressions -type f -name "$target-*" | LC_ALL=C sort)
  if [ ${#cases[@]} -gt 0 ]; then
    "$bin/fuzz_$target" "${common[@]}" "${cases[@]}"
    echo "${#cases[@]} past finding(s) of fuzz_$target replayed"
  fi
done

slow_units="${VELLOX_FUZZ_SLOW_UNITS:-1}"
slow_seconds="${VELLOX_FUZZ_SLOW_SECONDS:-$seconds}"
# The common options (libFuzzer takes the last of a repeated one), for inputs
# of at most 64 KB of class image behind the parameter bytes.
slow_common=("${common[@]}" -timeout=60 -max_len=65538 -artifact_prefix="$findings/slow-")
if [ "$slow_units" = 1 ]; then
  echo "--- slow units: replaying the saved corpus and the past slow units"
  "$bin/fuzz_vellox_slow" "${slow_common[@]}" -runs=0 fuzz/corpus/vellox
  mapfile -t cases < <(find fuzz/regressions -type f -name "vellox_slow-*" | LC_ALL=C sort)
  if [ ${#cases[@]} -gt 0 ]; then
    "$bin/fuzz_vellox_slow" "${slow_common[@]}" "${cases[@]}"
    echo "${#cases[@]} past slow unit(s) replayed"
  fi
fi

if [ "$seconds" = 0 ]; then exit 0; fi

# The units executed by all the jobs of a fuzzing run in folder $1.
executed_units() {
  cat "$1"/fuzz-*.log | awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }'
}

# Prints the reports matching pattern $2 in the job logs of folder $1, and
# fails when there is one.
show_reports() {
  if grep -lE "$2" "$1"/fuzz-*.log >/dev/null; then
    grep -hE -A30 "$2" "$1"/fuzz-*.log | head -60
    return 1
  fi
}

echo "--- fuzzing each target for $seconds s"
# Both targets at once, each as several independent jobs that share their
# corpus directory, on copies of the saved corpora (which change only through
# fuzz/make-seed-corpus.sh and fuzz/update-corpus.sh).
vellox_jobs=$(( jobs * 2 / 3 > 1 ? jobs * 2 / 3 : 1 ))
classname_jobs=$(( jobs - vellox_jobs > 1 ? jobs - vellox_jobs : 1 ))
status=0
pids=()
for target in vellox classname; do
  work="$root/build/fuzz/stage-$target"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r "fuzz/corpus/$target" "$work/corpus"
  n=$vellox_jobs
  [ $target = classname ] && n=$classname_jobs
  # libFuzzer writes each job's log to fuzz-<job>.log in the working directory.
  (cd "$work" && exec "$bin/fuzz_$target" "${common[@]}" -max_total_time="$seconds" \
     -jobs="$n" -workers="$n" -print_final_stats=1 corpus > driver.log 2>&1) &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
for target in vellox classname; do
  work="$root/build/fuzz/stage-$target"
  echo "fuzz_$target: $(executed_units "$work") runs in $(ls "$work"/fuzz-*.log | wc -l) jobs; last status line of job 0:"
  grep -E '^#[0-9]+' "$work/fuzz-0.log" | tail -1
  show_reports "$work" 'ERROR: |==LEAK==|runtime error' || status=1
done

if [ "$slow_units" = 1 ] && [ "$slow_seconds" != 0 ]; then
  echo "--- slow units: fuzzing fuzz_vellox_slow for $slow_seconds s"
  work="$root/build/fuzz/stage-vellox_slow"
  rm -rf "$work"
  mkdir -p "$work"
  cp -r fuzz/corpus/vellox "$work/corpus"
  (cd "$work" && exec "$bin/fuzz_vellox_slow" "${slow_common[@]}" -max_total_time="$slow_seconds" \
     -jobs="$vellox_jobs" -workers="$vellox_jobs" -print_final_stats=1 corpus > driver.log 2>&1) || status=1
  echo "fuzz_vellox_slow: $(executed_units "$work") runs in $(ls "$work"/fuzz-*.log | wc -l) jobs"
  show_reports "$work" 'ERROR: |==LEAK==|==SLOW UNIT==|runtime error' || status=1
fi
if [ -n "$(ls -A "$findings")" ]; then
  echo "findings (add each to fuzz/regressions/ under a name saying what it shows; a slow-* one as vellox_slow-<what>):"
  ls -l "$findings"
  status=1
fi
exit $status
