#!/usr/bin/env bash
# The project at work, in one command: builds vellox and the call-counting
# agent (release build, in build/release), lets the JDK's own javac compile
# the small calculator in agent/demo/ under the agent, runs the result, and
# shows the agent's report: how many classes javac loaded and vellox
# rewrote, how many method calls the rewritten classes made, and the methods
# javac called most.
#   bash tools/demo.sh
# VELLOX_DEMO_BUILD=DIR builds in DIR instead of build/release.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELLOX_DEMO_BUILD:-$root/build/release}"

# The native build needs only the packages of tools/packages/base.txt (the
# compiler, CMake, GoogleTest, a JDK); the other lists serve other stages.
missing=()
while read -r line; do
    line="${line%%#*}"
    line="${line#--no-install-recommends }"
    for package in $line; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
done <"$root/tools/packages/base.txt"
if [ ${#missing[@]} -ne 0 ]; then
    if [ "$(id -u)" != 0 ]; then
        echo "missing packages; as root: apt-get install ${missing[*]}" >&2
        exit 1
    fi
    echo "== installing ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

echo "== building vellox and the agent in ${build#"$root"/} (log: ${build#"$root"/}/demo-build.log)"
mkdir -p "$build"
log="$build/demo-build.log"
if [ "$build" = "$root/build/release" ]; then
    configure=(cmake --preset release)
else
    configure=(cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release)
fi
if ! { (cd "$root" && "${configure[@]}") &&
       cmake --build "$build" -j "$(nproc)" --target vellox_agent; } >"$log" 2>&1; then
    tail -25 "$log"
    echo "the build failed; its whole log is in $log"
    exit 1
fi

# The JDK that the agent was built against compiles and runs the demo.
jdk=$(sed -n 's/^VELLOX_JDK_HOME:PATH=//p' "$build/CMakeCache.txt")
agent="$build/agent/libvellox_agent.so"
classes="$(mktemp -d)"
trap 'rm -rf "$classes"' EXIT

echo "== javac compiles agent/demo/calc under the agent:"
echo "   javac -J-agentpath:${agent#"$root"/}=top=8 -d CLASSES agent/demo/calc/*.java"
# The report goes to standard error when javac's VM ends; it is shown in
# line with the rest.
"$jdk/bin/javac" -J-agentpath:"$agent"=top=8 -d "$classes" "$root"/agent/demo/calc/*.java 2>&1
echo
echo "== the compiled calculator runs:"
"$jdk/bin/java" -cp "$classes" calc.Main "2 * (3 + 4) - 10 / 4"
