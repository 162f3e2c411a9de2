# Helpers for the agent's tests, sourced by each test script: running a JDK
# tool under the agent, and reading the agent's report and CSV table.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Runs a command with the sanitizer runtime preloaded when the agent was
# built with sanitizers (the build passes VELLOX_AGENT_PRELOAD then): the JVM
# itself is not sanitized, so the runtime must come first. Leak detection is
# off, whatever the caller's options say: the JVM keeps its memory until the
# process ends, and the leak checker cannot even scan a JVM's memory (its
# tracer crashes there). A test that must know the JVM's process id runs
# exec "${agent_runtime[@]}" java ... itself.
agent_runtime=()
if [ -n "${VELLOX_AGENT_PRELOAD:-}" ]; then
    agent_runtime=(env LD_PRELOAD="$VELLOX_AGENT_PRELOAD"
                   ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
fi
under_agent_runtime() {
    "${agent_runtime[@]}" "$@"
}

# The number on the report line that starts with LABEL, without separators.
#   report_count FILE LABEL
report_count() {
    local value
    value=$(awk -v label="$2" '
        { line = $0; sub(/^ +/, "", line) }
        index(line, label) == 1 {
            rest = substr(line, length(label) + 1)
            if (match(rest, /^ +[0-9,]+/)) { v = substr(rest, RSTART, RLENGTH); gsub(/[ ,]/, "", v); print v; exit }
        }' "$1")
    [ -n "$value" ] || fail "no report line '$2' in $1"
    echo "$value"
}

# "calls,returns" of one method in the CSV table, or nothing.
#   csv_counts FILE CLASS METHOD DESCRIPTOR
csv_counts() {
    awk -F, -v c="$2" -v m="$3" -v d="$4" '$1 == c && $2 == m && $3 == d { print $4 "," $5; exit }' "$1"
}

expect_eq() {
    [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
    echo "ok: $1 = $3"
}

expect_at_least() {
    [ "$3" -ge "$2" ] || fail "$1: expected at least $2, got $3"
    echo "ok: $1 = $3 (at least $2)"
}

expect_at_most() {
    [ "$3" -le "$2" ] || fail "$1: expected at most $2, got $3"
    echo "ok: $1 = $3 (at most $2)"
}

expect_in() {
    grep -qF -- "$2" "$3" || fail "$1: '$2' not found in $3"
    echo "ok: $1"
}

expect_not_in() {
    if grep -qF -- "$2" "$3"; then fail "$1: '$2' found in $3"; fi
    echo "ok: $1"
}

# A bad option must stop the VM's start with exactly one line of the agent,
# which names it, before the program prints its MARK.
#   expect_refused_start JAVA AGENT CLASSES MAIN_CLASS OPTION EXPECTED MARK WORK_DIR
expect_refused_start() {
    local java=$1 agent=$2 classes=$3 main=$4 option=$5 expected=$6 mark=$7 work=$8 status=0
    under_agent_runtime "$java" -cp "$classes" -agentpath:"$agent"="$option" "$main" 0 \
        >"$work/refused.out" 2>"$work/refused.err" || status=$?
    [ "$status" != 0 ] || fail "'$option': the VM started"
    expect_not_in "'$option': the program did not run" "$mark" "$work/refused.out"
    expect_eq "'$option': lines of the agent" "1" "$(grep -c '^vellox agent: ' "$work/refused.err")"
    expect_in "'$option': the line names it" "vellox agent: $expected" "$work/refused.err"
}

# Seconds since the epoch, with milliseconds.
now() {
    date +%s.%N
}

seconds_since() {
    awk -v start="$1" -v end="$(now)" 'BEGIN { printf "%.1f", end - start }'
}

# For the tests that attach to a running fixture: pid, target (its working
# folder, with its standard error in err.txt), control (the fixture's
# control folder), agent, jcmd and wait_seconds are the caller's.

# Waits until FILE holds TEXT (or exists, for an empty TEXT).
#   wait_for FILE [TEXT]
wait_for() {
    local waited=0
    until [ -e "$1" ] && { [ -z "${2:-}" ] || grep -qF -- "$2" "$1"; }; do
        kill -0 "$pid" 2>/dev/null || { cat "$target/err.txt"; fail "the target ended while waiting for $1"; }
        [ "$waited" -lt $((wait_seconds * 10)) ] || fail "waited ${wait_seconds} s for '${2:-$1}' in $1"
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Loads the agent into the target with OPTIONS; the output of jcmd in FILE.
#   attach OPTIONS FILE
attach() {
    "$jcmd" "$pid" JVMTI.agent_load "$agent" "\"$1\"" >"$2" 2>&1 || true
    cat "$2"
}

phase() {  # phase N busy|calm: runs phase N of the target, its threads busy or calm after it
    echo "$2" >"$control/go.$1.new"
    mv "$control/go.$1.new" "$control/go.$1"
    wait_for "$control/done.$1"
}

