#!/usr/bin/env bash
# The long fuzzing run: both targets at once for VELLOX_FUZZ_SECONDS each
# (default 3600), with VELLOX_FUZZ_VELLOX_JOBS and VELLOX_FUZZ_CLASSNAME_JOBS
# parallel jobs (default 8 and 3). The corpora grow in build/fuzz/long-<target>
# (seeded from fuzz/corpus/), findings land in build/fuzz/long-findings/,
# and a summary with executions and coverage is printed at the end and kept
# in build/fuzz/long-summary.txt. Exits non-zero on any finding.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${VELLOX_FUZZ_SECONDS:-3600}"
bash "$root/fuzz/build-fuzz-targets.sh" >/dev/null
bin="$root/build/fuzz/fuzz"
findings="$root/build/fuzz/long-findings"
mkdir -p "$findings"
common=(-detect_leaks=1 -timeout=10 -rss_limit_mb=2048 -max_len=131072
        -dict="$root/fuzz/vellox.dict" -artifact_prefix="$findings/")

pids=()
for target in vellox classname; do
  work="$root/build/fuzz/long-$target"
  mkdir -p "$work/corpus"
  cp -n "$root/fuzz/corpus/$target"/* "$work/corpus/" 2>/dev/null || true
  rm -f "$work"/fuzz-*.log
  jobs=${VELLOX_FUZZ_VELLOX_JOBS:-8}
  [ $target = classname ] && jobs=${VELLOX_FUZZ_CLASSNAME_JOBS:-3}
  (cd "$work" && exec "$bin/fuzz_$target" "${common[@]}" -max_total_time="$seconds" \
     -jobs="$jobs" -workers="$jobs" -print_final_stats=1 corpus > driver.log 2>&1) &
  pids+=($!)
done
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done

summary="$root/build/fuzz/long-summary.txt"
{
  echo "long run: $seconds s per target, finished $(date -u +%FT%TZ)"
  for target in vellox classname; do
    work="$root/build/fuzz/long-$target"
    runs=$(cat "$work"/fuzz-*.log | awk '/^stat::number_of_executed_units:/ { n += $2 } END { print n + 0 }')
    # Coverage of the grown corpus, measured again in one process.
    cov=$("$bin/fuzz_$target" -runs=0 "${common[@]}" "$work/corpus" 2>&1 | grep -E 'INITED' | tail -1)
    counters=$("$bin/fuzz_$target" -runs=0 "${common[@]}" "$work/corpus" 2>&1 | sed -n 's/.*Loaded 1 modules *(\([0-9]*\) inline.*/\1/p')
    echo "fuzz_$target: $runs executions in $(ls "$work"/fuzz-*.log | wc -l) jobs; corpus $(ls "$work/corpus" | wc -l) inputs; $cov (of $counters edge counters)"
    if grep -lE 'ERROR: |==LEAK==|runtime error' "$work"/fuzz-*.log >/dev/null; then
      echo "fuzz_$target: FINDINGS in $(grep -lE 'ERROR: |==LEAK==|runtime error' "$work"/fuzz-*.log | tr '\n' ' ')"
      status=1
    fi
  done
  if [ -n "$(ls -A "$findings")" ]; then echo "findings:"; ls -l "$findings"; status=1; fi
} | tee "$summary"
exit $status
