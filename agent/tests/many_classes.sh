#!/usr/bin/env bash
# Thousands of classes: the ManyClasses fixture defines its Probe class 6,200
# times, from several threads, while other threads call the probes defined
# first, so that the agent makes counters in a second chunk of its tables
# while calls are counted.
# Every probe's counts must be exact, for the calls of the thread that
# defined it and for those of every other thread.
#   many_classes.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

under_agent_runtime "$java" -cp "$classes" -agentpath:"$agent"=top=0,out="$work/calls.csv" \
    ManyClasses >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt"; fail "java exited with $?"; }
cat "$work/out.txt" "$work/err.txt"
expect_in "the program ran" "probes: 6200" "$work/out.txt"
expect_eq "classes vellox failed on" "0" "$(report_count "$work/err.txt" failed)"
expect_at_least "classes rewritten" 6200 "$(report_count "$work/err.txt" rewritten)"

# How many probes have each pair of counts: 200 early ones called once by
# their loader, 4 x 500 times by the callers and twice by main; the other
# 6,000 called once by their loader and twice by main; each constructed once.
tally() {
    awk -F, -v m="$1" '$1 == "ManyClasses$Probe" && $2 == m { n[$4 "," $5]++ }
        END { for (k in n) print n[k] " x " k }' "$work/calls.csv" | sort
}
expect_eq "applyAsInt of the probes" "200 x 2003,2003
6000 x 3,3" "$(tally applyAsInt)"
expect_eq "the probes' constructors" "6200 x 1,1" "$(tally '<init>')"
