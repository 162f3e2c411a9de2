#!/usr/bin/env bash
# The agent's options: every bad option ends the VM's start with one line of
# the agent that names it; good ones shape the report.
#   options.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

# bad option text | what the agent's line must name
bad_options=(
    "colour=red|unknown option 'colour'"
    "top=ten|option top needs a whole number of methods, not 'ten'"
    "top=-1|option top needs a whole number of methods, not '-1'"
    "top=|option top needs a whole number of methods, not ''"
    "objects=yes|option objects must be on or off, not 'yes'"
    "arrays=ON|option arrays must be on or off, not 'ON'"
    "early=1|option early must be on or off, not '1'"
    "out=|option out needs a file name"
    "report=|option report needs a file name"
    "duration=soon|option duration needs a whole number of seconds, not 'soon'"
    "duration=0|option duration needs at least one second"
    "top|option 'top' is not of the form key=value"
    "top=5,,arrays=on|option '' is not of the form key=value"
    "top=5,verbose|option 'verbose' is not of the form key=value"
)
for case in "${bad_options[@]}"; do
    expect_refused_start "$java" "$agent" "$classes" Counts "${case%%|*}" "${case#*|}" "fib(20)" "$work"
done

run_good() {
    under_agent_runtime "$java" -cp "$classes" -agentpath:"$agent"="$1" Counts 0 \
        >"$work/out.txt" 2>"$work/err.txt" || { cat "$work/err.txt"; fail "'$1': java exited with $?"; }
}
method_rows() {
    grep -c '^  *[0-9,]\+  *[0-9,]\+  [^ ]' "$work/err.txt" || true
}

run_good ""
expect_eq "no options: the top 20" "20" "$(method_rows)"
run_good "top=0"
expect_eq "top=0: no method list" "0" "$(method_rows)"
expect_not_in "top=0: no list heading" "methods by calls" "$work/err.txt"
run_good "top=7,top=2,objects=on,objects=off"
expect_eq "the last of a repeated option wins" "2" "$(method_rows)"
expect_not_in "objects=off after objects=on" "objects created" "$work/err.txt"
# Files that cannot be written stop the start, named in full with the reason,
# before anything is counted; a relative name is taken from the working
# folder and named in full in the report.
echo "a file where a folder is meant" >"$work/plain"
mkdir -p "$work/folder"
expect_refused_start "$java" "$agent" "$classes" Counts "out=$work/no/such/folder/table.csv" \
    "option out: cannot write $work/no/such/folder/table.csv (No such file or directory)" "fib(20)" "$work"
expect_refused_start "$java" "$agent" "$classes" Counts "report=$work/plain/report.txt" \
    "option report: cannot write $work/plain/report.txt (Not a directory)" "fib(20)" "$work"
expect_refused_start "$java" "$agent" "$classes" Counts "top=1,out=$work/folder" \
    "option out: cannot write $work/folder (Is a directory)" "fib(20)" "$work"
(cd "$work/folder" && run_good "top=1,out=table.csv,report=report.txt")
expect_in "a relative table is named in full" "full table in $work/folder/table.csv" "$work/err.txt"
expect_in "the table is written" "class,method,descriptor,calls,returns" "$work/folder/table.csv"
expect_in "the report is written" "full table in $work/folder/table.csv" "$work/folder/report.txt"
