#!/usr/bin/env bash
# Runs the Threads fixture under the agent, every class verified, and checks
# the counts that its threads make, exactly, and what their counters take:
#   shared:  8 threads on the same methods, with the main thread, which
#            loaded the classes; a class that only other threads call; a
#            class loaded by one of the 8, which ends first;
#   churn:   100,000 short threads, 8 at a time: their counts stay in the
#            sums, and their blocks go as they end, so that no more than a
#            few are ever held at once;
#   objects and arrays: counted by 8 threads in their blocks, exactly (the
#            difference between runs of 0 and of N rounds);
#   virtual: 100,000 virtual threads that yield between their calls, and
#            inside one (where the JDK has them): they count in their
#            carriers' blocks, so the blocks stay as few as the carriers.
#   threads.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"
churn_threads=100000
virtual_threads=100000

# Runs one mode of the fixture; the report in NAME.err, the table in NAME.csv.
#   run NAME MODE [ARGUMENT]
run() {
    local name=$1
    shift
    run_with "$name" "" "$@"
}

#   run_with NAME MORE_OPTIONS MODE [ARGUMENT]
run_with() {
    local name=$1 more=$2
    shift 2
    under_agent_runtime "$java" -Xshare:off -XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationLocal \
        -XX:+BytecodeVerificationRemote -cp "$classes" -agentpath:"$agent"=top=3,out="$work/$name.csv$more" \
        Threads "$@" >"$work/$name.out" 2>"$work/$name.err" || { cat "$work/$name.err"; fail "java exited with $?"; }
    grep -E 'tracked calls|counter memory|thread blocks' "$work/$name.err"
    expect_eq "$name: failed classes" "0" "$(report_count "$work/$name.err" failed)"
    expect_not_in "$name: no verification error" "VerifyError" "$work/$name.err"
}

# The most blocks held at once, and what they took, from the report.
peak_blocks() {
    sed -n 's/.*at most \([0-9,]*\) at once.*/\1/p' "$1" | tr -d ,
}
peak_kilobytes() {
    sed -n 's/.*at once, \([0-9,]*\) KB).*/\1/p' "$1" | tr -d ,
}

run shared shared
table=$work/shared.csv
expect_in "shared: the program ran" "shared: " "$work/shared.out"
expect_eq "add: 8 threads, twice through twice, and the loading thread" "3201000,3201000" \
    "$(csv_counts "$table" 'Threads$Shared' add '(I)V')"
expect_eq "twice: 8 threads" "800000,800000" "$(csv_counts "$table" 'Threads$Shared' twice '(I)V')"
expect_eq "a class only other threads than its loader call" "400000,400000" \
    "$(csv_counts "$table" 'Threads$Remote' call '(I)V')"
expect_eq "a class loaded by a thread that ends first, called by all" "240001,240001" \
    "$(csv_counts "$table" 'Threads$ByWorker' call '(I)V')"
expect_at_least "shared: the 8 threads counted in blocks of their own" 8 \
    "$(report_count "$work/shared.err" 'thread blocks')"

run churn churn "$churn_threads"
table=$work/churn.csv
expect_in "churn: the program ran" "churn: $churn_threads threads" "$work/churn.out"
expect_eq "churn: 10 calls in each thread" "$((churn_threads * 10)),$((churn_threads * 10))" \
    "$(csv_counts "$table" 'Threads$Churn' work '(I)V')"
expect_eq "churn: each thread's body" "$churn_threads,$churn_threads" \
    "$(csv_counts "$table" 'Threads$ChurnTask' run '()V')"
expect_at_least "churn: a block for every thread" "$churn_threads" "$(report_count "$work/churn.err" 'thread blocks')"
expect_at_least "churn: the ended threads' blocks folded" "$churn_threads" \
    "$(sed -n 's/.*thread blocks .*(\([0-9,]*\) folded.*/\1/p' "$work/churn.err" | tr -d ,)"
# 8 at a time, and the few threads of the VM and the program that outlive them.
expect_at_most "churn: blocks held at once" 24 "$(peak_blocks "$work/churn.err")"
expect_at_most "churn: their memory at most (KB)" 256 "$(peak_kilobytes "$work/churn.err")"

# The argument keeps its length, so that the launcher's own work is the same.
rounds=20000
run_with allocate-0 ",objects=on,arrays=on" allocate 00000
run_with allocate-$rounds ",objects=on,arrays=on" allocate $rounds
objects=$(( $(report_count "$work/allocate-$rounds.err" "objects created") - $(report_count "$work/allocate-0.err" "objects created") ))
arrays=$(( $(report_count "$work/allocate-$rounds.err" "arrays created") - $(report_count "$work/allocate-0.err" "arrays created") ))
expect_eq "objects created by 8 threads of $rounds rounds" "$((8 * rounds))" "$objects"
expect_eq "arrays created by 8 threads of $rounds rounds" "$((16 * rounds))" "$arrays"

run virtual virtual "$virtual_threads"
if grep -q "no virtual threads" "$work/virtual.out"; then
    echo "skipped: virtual threads ($("$java" -version 2>&1 | head -1) has none)"
    exit 0
fi
table=$work/virtual.csv
expect_in "virtual: the program ran" "virtual: $virtual_threads threads" "$work/virtual.out"
expect_eq "virtual: 10 calls in each, yielding between them" \
    "$((virtual_threads * 10)),$((virtual_threads * 10))" "$(csv_counts "$table" 'Threads$Virtual' work '(I)V')"
expect_eq "virtual: a call that yields between its call and its return" \
    "$virtual_threads,$virtual_threads" "$(csv_counts "$table" 'Threads$Virtual' across '()V')"
# One block for each platform thread that counted: the carriers and the VM's own.
expect_at_most "virtual: blocks, bounded by the platform threads" 256 \
    "$(report_count "$work/virtual.err" 'thread blocks')"
