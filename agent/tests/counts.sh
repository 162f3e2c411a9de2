#!/usr/bin/env bash
# Runs the Counts fixture under the agent and checks that the CSV table and
# the report hold the exact numbers of calls and returns that the program
# makes: recursion, a method called from 8 threads at once, a method called
# in a compiled loop of one thread, a method that throws on every third
# call, static initializers of an application class and of a boot class.
#   counts.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

under_agent_runtime "$java" -cp "$classes" -agentpath:"$agent"=top=3,out="$work/counts.csv" \
    Counts 1000 >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt"; fail "java exited with $?"; }
cat "$work/err.txt"
table=$work/counts.csv

expect_in "the program ran" "fib(20) = 6765" "$work/out.txt"
expect_in "the program caught its exceptions" "thrown: 100" "$work/out.txt"
expect_eq "CSV header" "class,method,descriptor,calls,returns" "$(head -1 "$table")"

expect_eq "fib: calls of a recursion" "21891,21891" "$(csv_counts "$table" Counts fib '(I)I')"
expect_eq "shared: calls from 8 threads" "2000000,2000000" "$(csv_counts "$table" Counts shared '()V')"
expect_eq "hot: calls of one thread in a compiled loop" "3000000,3000000" "$(csv_counts "$table" Counts hot '(I)I')"
expect_eq "Worker.run" "8,8" "$(csv_counts "$table" 'Counts$Worker' run '()V')"
expect_eq "Worker.<init>" "8,8" "$(csv_counts "$table" 'Counts$Worker' '<init>' '()V')"
expect_eq "mayThrow: returns only when it does not throw" "300,200" "$(csv_counts "$table" Counts mayThrow '(I)V')"
expect_eq "fillArrays" "1,1" "$(csv_counts "$table" Counts fillArrays '(I)J')"
expect_eq "main" "1,1" "$(csv_counts "$table" Counts main '([Ljava/lang/String;)V')"
expect_eq "an application class's static initializer is tracked" "1,1" \
    "$(csv_counts "$table" Counts '<clinit>' '()V')"
expect_eq "a boot class's static initializer is left alone" "0,0" \
    "$(csv_counts "$table" java/util/zip/CRC32C '<clinit>' '()V')"
expect_eq "a boot class's method is tracked" "1,1" \
    "$(csv_counts "$table" java/util/zip/CRC32C update '([BII)V')"

expect_eq "failed classes" "0" "$(report_count "$work/err.txt" failed)"
expect_in "the most called method tops the list" \
    "      3,000,000       3,000,000  Counts.hot(I)I" "$work/err.txt"
expect_eq "top=3 lists three methods" "3" "$(grep -c '^  *[0-9,]\+  *[0-9,]\+  [^ ]' "$work/err.txt")"

# The report's total is the sum of the table's calls and returns.
sums=$(awk -F, 'NR > 1 { c += $4; r += $5 } END { print c "," r }' "$table")
expect_eq "tracked calls, summed from the table" "${sums%,*}" "$(report_count "$work/err.txt" 'tracked calls')"
returns=$(sed -n 's/.*tracked calls.*(returns \([0-9,]*\)).*/\1/p' "$work/err.txt" | tr -d ,)
expect_eq "tracked returns, summed from the table" "${sums#*,}" "$returns"
