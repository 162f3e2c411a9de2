#!/usr/bin/env bash
# duration= at the VM's start: the AttachTarget fixture runs under the agent
# from its start; after the duration the agent reports, restores every
# class it rewrote, and the program runs on uncounted, with no second report
# at its exit. The duration leaves the program, which starts slowly under
# the sanitized agent, time to reach its wait for the first phase.
#   duration_at_start.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work/control"
control=$work/control

under_agent_runtime "$java" -XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationLocal \
    -XX:+BytecodeVerificationRemote -Xlog:redefine+class+load=info:file="$work/redefine.log" \
    -cp "$classes" -agentpath:"$agent"="duration=6,top=3,out=$work/calls.csv,report=$work/report.txt" \
    AttachTarget "$control" >"$work/out.txt" 2>"$work/err.txt" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
for ((waited = 0; waited < 1200; waited++)); do
    grep -qF "the count has ended" "$work/err.txt" 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/err.txt"; fail "the program ended before its count"; }
    sleep 0.1
done
expect_in "the count ends by itself" "vellox agent: the count has ended" "$work/err.txt"
# The program runs on: a phase, then its end.
touch "$control/go.1"
touch "$control/stop"
status=0
wait "$pid" || status=$?
trap - EXIT
cat "$work/err.txt"
expect_eq "the program exits normally" "0" "$status"
expect_in "the program ran its phase after the count" "phases: 1" "$work/out.txt"
expect_eq "one report, none at the VM's exit" "1" "$(grep -c '^vellox agent report' "$work/err.txt")"
expect_in "the report names its window" "(from the VM's start)" "$work/report.txt"

table=$work/calls.csv
expect_eq "awaitFirstGo, running when the count ended" "1,0" \
    "$(csv_counts "$table" AttachTarget awaitFirstGo '(Ljava/nio/file/Path;)V')"
expect_eq "the busy threads, running when the count ended" "8,0" \
    "$(csv_counts "$table" 'AttachTarget$Worker' run '()V')"
expect_eq "Window, used only after the count, is not in the table" "" \
    "$(csv_counts "$table" 'AttachTarget$Window' shared '(I)V')"
rewritten=$(report_count "$work/report.txt" rewritten)
expect_in "every rewritten class is restored" \
    "the count has ended: $(sed ':a; s/\B[0-9]\{3\}\>/,&/; ta' <<<"$rewritten") classes restored to their original code" \
    "$work/report.txt"
expect_eq "Load, restored once" "1" "$(grep -c 'redefined name=AttachTarget\$Load, ' "$work/redefine.log")"
expect_eq "Window, loaded after the count, never redefined" "0" \
    "$(grep -c 'redefined name=AttachTarget\$Window, ' "$work/redefine.log" || true)"
