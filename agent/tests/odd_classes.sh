#!/usr/bin/env bash
# Classes that are unusual for the agent or that vellox cannot rewrite: a
# class with a dynamic constant is rewritten and counted, a module
# descriptor goes to vellox and comes back unchanged, a class with an opcode
# that does not exist makes vellox report a fatal error, which the agent
# survives. The VM must treat all three as it does without the agent.
#   odd_classes.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

"$java" -cp "$classes" OddClasses >"$work/plain.txt"
under_agent_runtime "$java" -cp "$classes" -agentpath:"$agent"=out="$work/odd.csv" OddClasses \
    >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt"; fail "java exited with $?"; }
cat "$work/out.txt" "$work/err.txt"

expect_eq "the program's output, with and without the agent" "$(cat "$work/plain.txt")" "$(cat "$work/out.txt")"
expect_in "the dynamic constant works" "Condy.value() = null" "$work/out.txt"
expect_in "the broken class reaches the verifier" "Broken refused: java.lang.VerifyError" "$work/out.txt"
expect_eq "classes passed through, none for their constants" "0" "$(report_count "$work/err.txt" "passed through")"
expect_eq "classes that vellox failed on" "1" "$(report_count "$work/err.txt" failed)"
expect_eq "lines about the failure" "1" "$(grep -c '^vellox agent: vellox failed on class Broken: ' "$work/err.txt")"
expect_in "the failure names vellox's message" "Invalid opcode" "$work/err.txt"
expect_eq "the class with a dynamic constant is counted" "1,1" \
    "$(csv_counts "$work/odd.csv" Condy value '()Ljava/lang/Object;')"
expect_eq "the fixture itself is counted" "1,1" \
    "$(csv_counts "$work/odd.csv" OddClasses main '([Ljava/lang/String;)V')"
