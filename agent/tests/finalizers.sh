#!/usr/bin/env bash
# An empty finalize() makes the VM treat a class as having no finalizer, so
# its objects are never queued for finalization. Under the agent that method
# must stay empty: no call of it counted, while the finalizer of another
# class, one with a body, runs and is counted once for each of its objects.
#   finalizers.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

"$java" -cp "$classes" Finalizers >"$work/plain.txt"
under_agent_runtime "$java" -cp "$classes" -agentpath:"$agent"=out="$work/finalizers.csv" Finalizers \
    >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt"; fail "java exited with $?"; }
cat "$work/out.txt" "$work/err.txt"
table=$work/finalizers.csv

expect_eq "the program's output, plain" "$(printf 'made: 11000\nwitnesses finalized: 1000')" \
    "$(cat "$work/plain.txt")"
expect_eq "the program's output, with and without the agent" "$(cat "$work/plain.txt")" "$(cat "$work/out.txt")"
expect_eq "Quiet objects made" "10000,10000" "$(csv_counts "$table" 'Finalizers$Quiet' '<init>' '()V')"
expect_eq "the empty finalizer is never called" "0,0" \
    "$(csv_counts "$table" 'Finalizers$Quiet' finalize '()V')"
expect_eq "Witness objects made" "1000,1000" "$(csv_counts "$table" 'Finalizers$Witness' '<init>' '()V')"
expect_eq "the finalizer with a body is counted once for each object" "1000,1000" \
    "$(csv_counts "$table" 'Finalizers$Witness' finalize '()V')"
expect_eq "failed classes" "0" "$(report_count "$work/err.txt" failed)"
