#!/usr/bin/env bash
# What the call-counting agent costs a real program: javac compiling a fixed,
# generated source tree, plain, under the agent counting every class, and
# under the agent counting javac's own classes only
# (include=com.sun.tools.javac.**), in alternating runs, with the median wall
# time of each, the ratio to plain, and the tracked calls.
# Then the same on many threads, each plain and under the agent, at 1 and 8
# threads (and at all cores where the machine has more): (a) every thread
# calling the same small methods in a loop, the work per thread fixed; (b)
# parallel streams and Arrays.parallelSort; (c) the JDK's HTTP server under
# a load client (a plain VM) with 8 keep-alive connections on loopback; with
# the median times, their ratio, and the agent's counter memory.
# Builds the agent in Release (build/bench-release) first; the tables go to
# standard output and to build/bench-release/agent-overhead.txt.
#
#   bash bench/agent-overhead.sh [--runs N] [--size PACKAGES CLASSES]
#                                [--options AGENT_OPTIONS] [--jdk JDK_HOME]
#                                [--compare LABEL=AGENT_LIBRARY]...
#                                [--variant LABEL=MORE_OPTIONS]...
#                                [--thread-runs N] [--threads "1 8 ..."]
#                                [--no-javac] [--no-threads]
#
#   --runs N         runs of each (default 7, at least 5)
#   --size P C       the source tree: P packages of C classes (default 4 4)
#   --options TEXT   the agent's options (default top=0)
#   --jdk DIR        the JDK whose javac runs (default: the build's JDK)
#   --compare L=LIB  another agent library (an older build, say) timed in the
#                    same alternation under the label L; its tracker jar lies
#                    beside it, as for every build of the agent
#   --variant L=O    the agent again, with O added to its options, under the
#                    label L; without one, javac=include=com.sun.tools.javac.**
#   --thread-runs N  runs of each multi-threaded workload (default 3)
#   --threads LIST   the thread counts (default 1 8, and the cores beyond 8)
#   --no-javac, --no-threads  leave out the javac part or the threads part
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-release"

runs=7 packages=4 classes=4 options="top=0" jdk=""
thread_runs=3 thread_counts="" do_javac=1 do_threads=1
labels=() libraries=() variant_labels=() variant_options=()
while [ $# -gt 0 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    --size) packages=$2 classes=$3; shift 3 ;;
    --options) options=$2; shift 2 ;;
    --jdk) jdk=$2; shift 2 ;;
    --compare)
      [[ "$2" == *=* ]] || { echo "agent-overhead.sh: --compare wants LABEL=LIBRARY" >&2; exit 2; }
      labels+=("${2%%=*}") libraries+=("${2#*=}"); shift 2 ;;
    --variant)
      [[ "$2" == *=* ]] || { echo "agent-overhead.sh: --variant wants LABEL=OPTIONS" >&2; exit 2; }
      variant_labels+=("${2%%=*}") variant_options+=("${2#*=}"); shift 2 ;;
    --thread-runs) thread_runs=$2; shift 2 ;;
    --threads) thread_counts=$2; shift 2 ;;
    --no-javac) do_javac=0; shift ;;
    --no-threads) do_threads=0; shift ;;
    -h|--help) sed -n '2,34p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "agent-overhead.sh: unknown argument '$1' (--help lists them)" >&2; exit 2 ;;
  esac
done
[ "$runs" -ge 5 ] 2>/dev/null || { echo "agent-overhead.sh: --runs needs at least 5" >&2; exit 2; }

mkdir -p "$build"
log="$build/agent-overhead-build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" --target vellox_agent vellox_tracker -j "${VELLOX_JOBS:-8}"; } >"$log" 2>&1; then
  cat "$log"
  echo "agent-overhead.sh: the build failed (log above, also in $log)" >&2
  exit 1
fi
[ -n "$jdk" ] || jdk=$(sed -n 's/^VELLOX_JDK_HOME:PATH=//p' "$build/CMakeCache.txt")
if [ ${#variant_labels[@]} = 0 ]; then
  variant_labels=("javac") variant_options=("include=com.sun.tools.javac.**")
fi
# Each label runs a library with its options: the agent, its variants, then
# the libraries compared.
agent_library="$build/agent/libvellox_agent.so"
label_options=() variant_options_full=()
for _ in "${labels[@]}"; do label_options+=("$options"); done
for more in "${variant_options[@]}"; do variant_options_full+=("$options,$more"); done
labels=("agent" "${variant_labels[@]}" "${labels[@]}")
label_options=("$options" "${variant_options_full[@]}" "${label_options[@]}")
variant_libraries=()
for _ in "${variant_labels[@]}"; do variant_libraries+=("$agent_library"); done
libraries=("$agent_library" "${variant_libraries[@]}" "${libraries[@]}")
for library in "${libraries[@]}"; do
  [ -f "$library" ] || { echo "agent-overhead.sh: no agent library $library" >&2; exit 2; }
done

work="$build/agent-overhead"
rm -rf "$work" && mkdir -p "$work"
"$jdk/bin/java" "$root/agent/tests/javac/GenerateSources.java" "$work/tree" "$packages" "$classes"
find "$work/tree" -name '*.java' | sort >"$work/files.txt"
lines=$(xargs cat <"$work/files.txt" | wc -l)

# One compile; prints its wall time in seconds. Every run writes to a fresh
# folder, so each compiles the whole tree.
#   compile NAME [javac -J arguments...]
compile() {
  local name=$1 start end
  shift
  rm -rf "$work/out-$name"
  start=$(date +%s%N)
  "$jdk/bin/javac" "$@" -d "$work/out-$name" @"$work/files.txt" >"$work/$name.out" 2>"$work/$name.err" ||
    { cat "$work/$name.err" >&2; echo "agent-overhead.sh: javac ($name) failed" >&2; exit 1; }
  end=$(date +%s%N)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f", ns / 1e9 }'
}

median() {
  sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

tracked_calls() {  # the number on the report's "tracked calls" line
  sed -n 's/^ *tracked calls *\([0-9,]*\).*/\1/p' "$1" | tr -d ,
}

with_separators() {
  sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$1"
}

measure() {
names=("plain" "${labels[@]}")
declare -A times calls
echo "javac compiling $lines lines ($packages packages of $classes classes, $(wc -l <"$work/files.txt") files)"
echo "JDK $jdk; $runs runs each, alternating, the order rotating; agent options:"
for ((k = 0; k < ${#labels[@]}; k++)); do printf '  %-10s %s\n' "${labels[$k]}" "${label_options[$k]}"; done
printf '%5s' run
for name in "${names[@]}"; do printf ' %10s' "$name"; done
echo
for ((run = 1; run <= runs; run++)); do
  declare -A this_run=()
  for ((k = 0; k < ${#names[@]}; k++)); do
    i=$(( (k + run - 1) % ${#names[@]} ))
    name=${names[$i]}
    if [ "$i" = 0 ]; then
      this_run[$name]=$(compile plain)
    else
      this_run[$name]=$(compile "$name" -J-agentpath:"${libraries[$((i - 1))]}=${label_options[$((i - 1))]}")
      calls[$name]+="$(tracked_calls "$work/$name.err") "
    fi
    times[$name]+="${this_run[$name]} "
  done
  printf '%5d' "$run"
  for name in "${names[@]}"; do printf ' %10s' "${this_run[$name]}"; done
  echo
  if [ "$run" = 1 ]; then
    for name in "${labels[@]}"; do
      diff -r "$work/out-plain" "$work/out-$name" >/dev/null ||
        { echo "agent-overhead.sh: javac under $name wrote other class files" >&2; exit 1; }
    done
  fi
done

plain_median=$(tr ' ' '\n' <<<"${times[plain]}" | grep . | median)
echo
printf '%-10s median %7.3f s\n' plain "$plain_median"
for name in "${labels[@]}"; do
  m=$(tr ' ' '\n' <<<"${times[$name]}" | grep . | median)
  c=$(tr ' ' '\n' <<<"${calls[$name]}" | grep . | median)
  c=$(printf "%.0f" "$c")
  awk -v n="$name" -v m="$m" -v p="$plain_median" -v c="$(with_separators "$c")" 'BEGIN {
    printf "%-10s median %7.3f s  %.2f x plain  tracked calls %s\n", n, m, m / p, c }'
done
}

# The multi-threaded workloads, compiled by the same JDK.
workloads="$work/workloads"
if [ "$do_threads" = 1 ]; then
  "$jdk/bin/javac" -d "$workloads" "$root/bench/agent-threads/Workloads.java"
fi
if [ -z "$thread_counts" ]; then
  thread_counts="1 8"
  [ "$(nproc)" -gt 8 ] && thread_counts="1 8 $(nproc)"
fi
calls_per_thread=20000000 stream_size=3000000 connections=8 warmup_requests=2000 timed_requests=5000

time_of() {  # the time-ms line of a workload's output
  sed -n 's/^time-ms: //p' "$1"
}
counter_memory() {  # the counters' memory at the report, and the most the threads' blocks took at once
  local total blocks
  total=$(sed -n 's/^ *counter memory *\([0-9,]* KB\).*/\1/p' "$1" | head -1)
  blocks=$(sed -n 's/^ *thread blocks .*at most \([0-9,]*\) at once, \([0-9,]* KB\)).*/\1 blocks, \2/p' "$1" | head -1)
  echo "$total ($blocks)"
}

# One run of a workload, plain (AGENT empty) or under the agent; prints its
# timed part in milliseconds; the VM's standard error in $work/NAME.err.
#   run_workload NAME AGENT WORKLOAD THREADS
run_workload() {
  local name=$1 agent=$2 workload=$3 threads=$4 java=("$jdk/bin/java")
  [ -z "$agent" ] || java+=("-agentpath:$agent=$options")
  case "$workload" in
    calls)
      "${java[@]}" -cp "$workloads" Workloads calls "$threads" "$calls_per_thread" >"$work/$name.out" 2>"$work/$name.err" ;;
    streams)
      "${java[@]}" -Djava.util.concurrent.ForkJoinPool.common.parallelism="$threads" -cp "$workloads" \
        Workloads streams "$threads" "$stream_size" >"$work/$name.out" 2>"$work/$name.err" ;;
    server)
      rm -f "$work/$name.port"
      # Without TCP_NODELAY the server's answers, written as head and body,
      # wait for the client's delayed acknowledgements.
      "${java[@]}" -Dsun.net.httpserver.nodelay=true -cp "$workloads" Workloads server "$threads" "$work/$name.port" \
        >"$work/$name.server" 2>"$work/$name.err" &
      local server=$! waited=0
      until [ -s "$work/$name.port" ]; do
        kill -0 "$server" 2>/dev/null || { cat "$work/$name.err" >&2; echo "agent-overhead.sh: the server ended" >&2; exit 1; }
        sleep 0.1; waited=$((waited + 1))
        [ "$waited" -lt 600 ] || { kill "$server"; echo "agent-overhead.sh: the server did not start" >&2; exit 1; }
      done
      "$jdk/bin/java" -cp "$workloads" Workloads load "$(cat "$work/$name.port")" "$connections" \
        "$warmup_requests" "$timed_requests" >"$work/$name.out" 2>"$work/$name.load" ||
        { kill "$server"; cat "$work/$name.load" >&2; echo "agent-overhead.sh: the load client failed" >&2; exit 1; }
      wait "$server" ;;
  esac || { cat "$work/$name.err" >&2; echo "agent-overhead.sh: $workload ($name) failed" >&2; exit 1; }
  time_of "$work/$name.out"
}

measure_threads() {
echo
echo "many threads: $thread_runs runs each, plain and agent alternating; agent options $options"
echo "  calls:   each thread calls two small static methods $(with_separators $calls_per_thread) times"
echo "  streams: parallel stream and Arrays.parallelSort over $(with_separators $stream_size) strings, common pool of N"
echo "  server:  com.sun.net.httpserver, pool of N; $connections connections of $(with_separators $timed_requests) requests (after $(with_separators $warmup_requests))"
printf '%-8s %7s %10s %10s %8s  %s\n' workload threads "plain ms" "agent ms" ratio "counter memory (threads' blocks at most)"
for workload in calls streams server; do
  local first_agent="" first_ratio="" first_threads=""
  for threads in $thread_counts; do
    local plain_times="" agent_times="" memory=""
    for ((run = 1; run <= thread_runs; run++)); do
      if ((run % 2)); then
        plain_times+="$(run_workload plain "" "$workload" "$threads") "
        agent_times+="$(run_workload agent "$agent_library" "$workload" "$threads") "
      else
        agent_times+="$(run_workload agent "$agent_library" "$workload" "$threads") "
        plain_times+="$(run_workload plain "" "$workload" "$threads") "
      fi
      memory=$(counter_memory "$work/agent.err")
    done
    local p a
    p=$(tr ' ' '\n' <<<"$plain_times" | grep . | median)
    a=$(tr ' ' '\n' <<<"$agent_times" | grep . | median)
    awk -v w="$workload" -v t="$threads" -v p="$p" -v a="$a" -v m="$memory" \
      'BEGIN { printf "%-8s %7d %10.1f %10.1f %7.2fx  %s\n", w, t, p, a, a / p, m }'
    if [ -z "$first_agent" ]; then
      first_agent=$a first_threads=$threads first_ratio=$(awk -v p="$p" -v a="$a" 'BEGIN { print a / p }')
    else
      awk -v w="$workload" -v t="$threads" -v a="$a" -v f="$first_agent" -v p="$p" -v r="$first_ratio" \
          -v n="$first_threads" 'BEGIN {
        printf "%-8s %7s agent time %.2f x its time at %s; ratio %.2f x the ratio at %s\n", "", t, a / f,
               n " thread" (n == 1 ? "" : "s"), (a / p) / r, n " thread" (n == 1 ? "" : "s") }'
    fi
  done
done
}

{
  [ "$do_javac" = 0 ] || measure
  [ "$do_threads" = 0 ] || measure_threads
} 2>&1 | tee "$build/agent-overhead.txt"
