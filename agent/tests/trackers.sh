#!/usr/bin/env bash
# The object-init and newarray trackers: the Counts fixture is run under the
# agent with objects=on,arrays=on for 0 rounds and for ROUNDS rounds of its
# array loop, which creates three arrays (newarray, anewarray,
# multianewarray) and one object a round and nothing else that depends on
# the number of rounds. The two reports must differ by exactly that many.
# java/lang/Object is loaded before the agent's hook goes on, so an object
# count proves that its constructor was rewritten all the same.
#   trackers.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rounds=20000
rm -rf "$work" && mkdir -p "$work"

run_rounds() {
    # The argument keeps its length, so the launcher's own work is the same.
    under_agent_runtime "$java" -Xshare:off -cp "$classes" -agentpath:"$agent"="$2" \
        Counts "$(printf '%05d' "$1")" >"$work/out-$1.txt" 2>"$work/err-$1.txt" ||
        { cat "$work/err-$1.txt"; fail "java exited with $?"; }
}

run_rounds 0 objects=on,arrays=on
run_rounds "$rounds" objects=on,arrays=on
cat "$work/err-$rounds.txt"

objects_before=$(report_count "$work/err-0.txt" "objects created")
objects_after=$(report_count "$work/err-$rounds.txt" "objects created")
arrays_before=$(report_count "$work/err-0.txt" "arrays created")
arrays_after=$(report_count "$work/err-$rounds.txt" "arrays created")
expect_at_least "objects created by the run without rounds" 1000 "$objects_before"
expect_at_least "arrays created by the run without rounds" 100 "$arrays_before"
expect_eq "objects created by $rounds rounds" "$rounds" "$((objects_after - objects_before))"
expect_eq "arrays created by $rounds rounds" "$((3 * rounds))" "$((arrays_after - arrays_before))"
expect_eq "failed classes" "0" "$(report_count "$work/err-$rounds.txt" failed)"

# Each tracker is named only when asked for.
run_rounds 1 arrays=on
expect_not_in "no object count without objects=on" "objects created" "$work/err-1.txt"
expect_in "an array count with arrays=on" "arrays created" "$work/err-1.txt"
run_rounds 2 objects=on
expect_in "an object count with objects=on" "objects created" "$work/err-2.txt"
expect_not_in "no array count without arrays=on" "arrays created" "$work/err-2.txt"
