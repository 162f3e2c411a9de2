#!/usr/bin/env bash
# What the call-counting agent costs a real program: javac compiling a fixed,
# generated source tree, plain, under the agent counting every class, and
# under the agent counting javac's own classes only
# (include=com.sun.tools.javac.**), in alternating runs, with the median wall
# time of each, the ratio to plain, and the tracked calls.
# Builds the agent in Release (build/bench-release) first; the table goes to
# standard output and to build/bench-release/agent-overhead.txt.
#
#   bash bench/agent-overhead.sh [--runs N] [--size PACKAGES CLASSES]
#                                [--options AGENT_OPTIONS] [--jdk JDK_HOME]
#                                [--compare LABEL=AGENT_LIBRARY]...
#                                [--variant LABEL=MORE_OPTIONS]...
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
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench-release"

runs=7 packages=4 classes=4 options="top=0" jdk=""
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
    -h|--help) sed -n '2,23p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

measure 2>&1 | tee "$build/agent-overhead.txt"
