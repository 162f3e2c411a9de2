#!/usr/bin/env bash
# The agent attached to a running VM with jcmd, twice, each count ended by
# duration=. The AttachTarget fixture keeps 8 threads busy calling
# Load.step and Load.leaf while each attach retransforms the loaded classes,
# and runs phases of exactly known calls when told. The target runs with
# every class verified and logs its class redefinitions.
#   count 1: every class; a second attach while it runs is refused; its
#            report and table are written by relative names into the
#            target's working folder; phase 1's calls are exact, and so are
#            those of the busy threads, which are calm when the count ends,
#            but for the steps that began before the attach; then the classes
#            are restored, and phase 2 runs uncounted;
#   count 2: include= three classes only, with fresh counters: phase 3's
#            calls exact again, the rest left alone; the count ends, and its
#            classes are restored, while the threads are busy.
#   attach.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
jcmd=$(dirname "$java")/jcmd
rm -rf "$work" && mkdir -p "$work/target/control"
target=$work/target control=$work/target/control
# Generous for the sanitized build, which rewrites the JDK's classes slowly.
count_seconds=10
wait_seconds=120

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

agent_lines() {
    grep -c '^vellox agent: ' "$target/err.txt" || true
}

phase() {  # phase N busy|calm: runs phase N of the target, its threads busy or calm after it
    echo "$2" >"$control/go.$1.new"
    mv "$control/go.$1.new" "$control/go.$1"
    wait_for "$control/done.$1"
}

# The agent's runtime comes first in the target when the agent is sanitized.
(cd "$target" && exec "${agent_runtime[@]}" "$java" -XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationLocal \
    -XX:+BytecodeVerificationRemote -Xlog:redefine+class+load=info:file=redefine.log \
    -cp "$classes" AttachTarget control >out.txt 2>err.txt) &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
wait_for "$control/ready"

# A bad option refuses the attach with one line, before the agent has set
# anything up: the VM unloads the library again.
attach "duration=soon" "$work/jcmd0.txt"
expect_in "an attach with a bad option is refused" "return code: -1" "$work/jcmd0.txt"
expect_eq "one line of the agent for it" "1" "$(agent_lines)"
expect_in "the line names the option" \
    "vellox agent: option duration needs a whole number of seconds, not 'soon'" "$target/err.txt"

# Count 1, from the attach, over every class.
attach "duration=$count_seconds,top=5,report=count1.txt,out=count1.csv" "$work/jcmd1.txt"
expect_in "the first attach is taken" "return code: 0" "$work/jcmd1.txt"
expect_in "the target says it counts" "vellox agent: attached: counting in" "$target/err.txt"
phase 1 calm
lines_before=$(agent_lines)
attach "top=1" "$work/jcmd2.txt"
expect_in "a second attach while counting is refused" "return code: -1" "$work/jcmd2.txt"
expect_eq "one line of the agent for the refusal" "$((lines_before + 1))" "$(agent_lines)"
expect_in "the line says why" \
    "vellox agent: a count is running already (it ends $count_seconds s after it began); this attach is refused" \
    "$target/err.txt"
wait_for "$target/err.txt" "vellox agent: the count has ended"
wait_for "$target/count1.txt" "restored"
cat "$target/count1.txt"

report=$target/count1.txt table=$target/count1.csv
expect_in "the report names its window" "(from the attach)" "$report"
expect_eq "the report file holds what standard error does" \
    "$(sed -n '/^vellox agent report/,/full table in/p' "$target/err.txt" | head -n 40)" \
    "$(sed -n '/^vellox agent report/,/full table in/p' "$report")"
expect_eq "failed classes" "0" "$(report_count "$report" failed)"
rewritten=$(report_count "$report" rewritten)
expect_at_least "classes rewritten, the JDK's loaded ones among them" 500 "$rewritten"
expect_in "every rewritten class is restored" \
    "the count has ended: $(sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$rewritten") classes restored to their original code" \
    "$report"
expect_not_in "no class refused to be restored" "could not be" "$report"

expect_eq "Window.shared: 8 threads in phase 1" "80000,80000" "$(csv_counts "$table" 'AttachTarget$Window' shared '(I)V')"
expect_eq "Window.single: the main thread in phase 1" "1000,1000" "$(csv_counts "$table" 'AttachTarget$Window' single '(I)V')"
expect_eq "Late.run: a class loaded inside the count" "500,500" "$(csv_counts "$table" Late run '(I)V')"
expect_eq "awaitFirstGo, running at the attach, keeps its original code" "0,0" \
    "$(csv_counts "$table" AttachTarget awaitFirstGo '(Ljava/nio/file/Path;)V')"
expect_eq "awaitGo, running at the end" "1,0" "$(csv_counts "$table" AttachTarget awaitGo '(Ljava/nio/file/Path;I)Z')"
expect_eq "no method shows more returns than calls" "" "$(awk -F, 'NR > 1 && $5 > $4' "$table" | head -3)"

# The busy threads, calm when the count ended: every step that began inside
# the count returned inside it, and called leaf twice; the steps that were
# running at the attach, at most one for each of the 8 threads, went on in
# their original code, which called the rewritten leaf up to twice.
IFS=, read -r step_calls step_returns <<<"$(csv_counts "$table" 'AttachTarget$Load' step '(I)V')"
IFS=, read -r leaf_calls leaf_returns <<<"$(csv_counts "$table" 'AttachTarget$Load' leaf '(I)V')"
echo "step $step_calls,$step_returns leaf $leaf_calls,$leaf_returns"
expect_at_least "steps counted under load" 10000 "$step_calls"
expect_eq "step: a return for every call" "$step_calls" "$step_returns"
expect_eq "leaf: a return for every call" "$leaf_calls" "$leaf_returns"
expect_at_least "leaf: two calls for each step" $((2 * step_calls)) "$leaf_calls"
expect_at_most "leaf: and those of the steps running at the attach" $((2 * step_calls + 16)) "$leaf_calls"

# The classes run their original code again: each was redefined once more
# when the count ended (a class loaded inside the count, once only).
log=$target/redefine.log
redefinitions() {  # how often the VM logged the redefinition of a class
    grep -c "redefined name=$1, " "$log" || true
}
expect_eq "Load: retransformed at the attach and restored" "2" "$(redefinitions 'AttachTarget\$Load')"
expect_eq "Late: loaded rewritten, restored" "1" "$(redefinitions Late)"

# Between the counts nothing is counted, nor rewritten.
phase 2 busy
expect_eq "Load is not redefined between counts" "2" "$(redefinitions 'AttachTarget\$Load')"

# Count 2: a new attach, three classes only, fresh counters.
attach "duration=$count_seconds,top=5,report=count2.txt,out=count2.csv,include=AttachTarget\$Window:AttachTarget\$Load:Late" \
    "$work/jcmd3.txt"
expect_in "an attach after the count ended is taken" "return code: 0" "$work/jcmd3.txt"
phase 3 busy
wait_for "$target/count2.txt" "restored"
cat "$target/count2.txt"
report=$target/count2.txt table=$target/count2.csv
expect_eq "count 2: Window.shared, from zero again" "80000,80000" \
    "$(csv_counts "$table" 'AttachTarget$Window' shared '(I)V')"
expect_eq "count 2: Late.run" "500,500" "$(csv_counts "$table" Late run '(I)V')"
expect_eq "count 2: the classes rewritten" "3" "$(report_count "$report" rewritten)"
expect_at_least "count 2: the classes filtered" 500 "$(report_count "$report" filtered)"
expect_eq "count 2: the classes in the table" 'AttachTarget$Load AttachTarget$Window Late ' \
    "$(awk -F, 'NR > 1 { print $1 }' "$table" | sort -u | tr '\n' ' ')"
expect_at_least "count 2: steps counted" 10000 "$(csv_counts "$table" 'AttachTarget$Load' step '(I)V' | cut -d, -f2)"
expect_eq "count 2: no method shows more returns than calls" "" "$(awk -F, 'NR > 1 && $5 > $4' "$table" | head -3)"
expect_in "count 2: restored under load" "the count has ended: 3 classes restored to their original code" "$report"
expect_eq "Window: restored, retransformed, restored" "3" "$(redefinitions 'AttachTarget\$Window')"
expect_eq "Load: twice more by count 2" "4" "$(redefinitions 'AttachTarget\$Load')"

touch "$control/stop"
status=0
wait "$pid" || status=$?
trap - EXIT
cat "$target/err.txt" | grep -v '^\s' | grep -v '^vellox agent report' || true
expect_eq "the target exits normally" "0" "$status"
expect_in "the target ran every phase" "phases: 3" "$target/out.txt"
expect_not_in "no verification error" "VerifyError" "$target/err.txt"
