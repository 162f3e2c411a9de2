#!/usr/bin/env bash
# A class that loads dynamic constants (CONSTANT_Dynamic, made with ASM, class
# file version 61), run with every class verified, as it is and under the
# agent: vellox rewrites it, the verifier accepts the result, the program
# prints the same, and the class's calls are counted exactly.
#   dynamic_constants.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

# What the fixture must hold for this test to mean anything.
"$(dirname "$java")/javap" -v -cp "$classes" DynamicConstants >"$work/javap.txt"
expect_in "the fixture's class file version" "major version: 61" "$work/javap.txt"
expect_eq "dynamic constants in the fixture's pool" "2" "$(grep -c '= Dynamic ' "$work/javap.txt")"
expect_in "an ldc2_w of a dynamic constant" "ldc2_w" "$work/javap.txt"

verify=(-XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationLocal -XX:+BytecodeVerificationRemote)
run() {  # run NAME [java options...]
    local name=$1
    shift
    under_agent_runtime "$java" "${verify[@]}" "$@" -cp "$classes" DynamicConstantsMain 1000 \
        >"$work/$name.txt" 2>"$work/$name.err" || { cat "$work/$name.err"; fail "java ($name) exited with $?"; }
}
run plain
run agent -agentpath:"$agent"=top=0,out="$work/calls.csv"
cat "$work/agent.txt" "$work/agent.err"

# 500 times 42 and 500 times 2^40.
expect_eq "the program's output" "run(1000) = 549755813909000" "$(cat "$work/plain.txt")"
expect_eq "the same output under the agent" "$(cat "$work/plain.txt")" "$(cat "$work/agent.txt")"
expect_not_in "no verification error" "VerifyError" "$work/agent.err"
expect_eq "classes vellox failed on" "0" "$(report_count "$work/agent.err" failed)"
table=$work/calls.csv
expect_eq "run" "1,1" "$(csv_counts "$table" DynamicConstants run '(I)J')"
expect_eq "value, which loads the constants" "1000,1000" "$(csv_counts "$table" DynamicConstants value '(I)J')"
expect_eq "the bootstrap method, once per constant" "2,2" "$(csv_counts "$table" DynamicConstants bootstrap \
    '(Ljava/lang/invoke/MethodHandles$Lookup;Ljava/lang/String;Ljava/lang/Class;)Ljava/lang/Object;')"
