#!/usr/bin/env bash
# The class filters on the FiltersMain fixture, whose classes lie in two
# packages: what include= and exclude= select is counted exactly, every
# other class is not rewritten at all (no row in the table) and is counted
# as filtered; a bad pattern stops the VM's start with one line naming it.
#   filters.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4
rm -rf "$work" && mkdir -p "$work"

run_filtered() {  # run_filtered NAME OPTIONS: the table in NAME.csv, the report in NAME.txt
    under_agent_runtime "$java" -Xverify:all -cp "$classes" \
        -agentpath:"$agent"="top=0,out=$work/$1.csv,report=$work/$1.txt,$2" FiltersMain \
        >"$work/$1.out" 2>"$work/$1.err" || { cat "$work/$1.err"; fail "$1: java exited with $?"; }
    expect_in "$1: the program ran" "filters: " "$work/$1.out"
    expect_eq "$1: failed classes" "0" "$(report_count "$work/$1.txt" failed)"
}
classes_in_table() {  # the distinct classes of a table, sorted, on one line
    awk -F, 'NR > 1 { print $1 }' "$1" | sort -u | tr '\n' ' '
}

# One package, less one of its classes.
run_filtered alpha "include=filtered.alpha.*,exclude=filtered.alpha.AlphaSkipped"
table=$work/alpha.csv
expect_eq "alpha: only Alpha and its nested class are rewritten" \
    'filtered/alpha/Alpha filtered/alpha/Alpha$Helper ' "$(classes_in_table "$table")"
expect_eq "alpha: Alpha.work" "1000,1000" "$(csv_counts "$table" filtered/alpha/Alpha work '(I)I')"
expect_eq "alpha: Alpha.Helper.help" "2000,2000" "$(csv_counts "$table" 'filtered/alpha/Alpha$Helper' help '(I)I')"
expect_eq "alpha: classes rewritten" "2" "$(report_count "$work/alpha.txt" rewritten)"
expect_at_least "alpha: the JDK's classes and the rest are filtered" 100 "$(report_count "$work/alpha.txt" filtered)"
expect_eq "alpha: the report on standard error too" "$(report_count "$work/alpha.err" filtered)" \
    "$(report_count "$work/alpha.txt" filtered)"
seen=$(report_count "$work/alpha.txt" "classes seen")
accounted=$(( $(report_count "$work/alpha.txt" rewritten) + $(report_count "$work/alpha.txt" unchanged) +
              $(report_count "$work/alpha.txt" "passed through") + $(report_count "$work/alpha.txt" filtered) ))
expect_eq "alpha: every class seen is accounted for" "$seen" "$accounted"

# Across package levels, and two patterns.
run_filtered deep "include=filtered.alpha.**:filtered.beta.Beta"
table=$work/deep.csv
expect_eq "deep: the classes of alpha, below it, and Beta" \
    'filtered/alpha/Alpha filtered/alpha/Alpha$Helper filtered/alpha/AlphaSkipped filtered/alpha/deep/Deep filtered/beta/Beta ' \
    "$(classes_in_table "$table")"
expect_eq "deep: AlphaSkipped.skip" "300,300" "$(csv_counts "$table" filtered/alpha/AlphaSkipped skip '(I)I')"
expect_eq "deep: Deep.dive" "400,400" "$(csv_counts "$table" filtered/alpha/deep/Deep dive '(I)I')"
expect_eq "deep: Beta.work" "500,500" "$(csv_counts "$table" filtered/beta/Beta work '(I)I')"

# Everything but the JDK's own classes.
run_filtered application "exclude=java.**:jdk.**:sun.**:com.sun.**"
table=$work/application.csv
expect_eq "application: the program's classes only" \
    'FiltersMain filtered/alpha/Alpha filtered/alpha/Alpha$Helper filtered/alpha/AlphaSkipped filtered/alpha/deep/Deep filtered/beta/Beta ' \
    "$(classes_in_table "$table")"
expect_eq "application: main" "1,1" "$(csv_counts "$table" FiltersMain main '([Ljava/lang/String;)V')"

# bad option text | what the agent's line must name
bad_patterns=(
    "include=|option include has a bad class pattern '': an empty pattern"
    "include=filtered.alpha.*::filtered.beta.*|option include has a bad class pattern '': an empty pattern"
    "exclude=filtered..alpha|option exclude has a bad class pattern 'filtered..alpha': an empty package level"
    "include=filtered/alpha/*|option include has a bad class pattern 'filtered/alpha/*': a '/' (class names are written with dots)"
    "exclude=***|option exclude has a bad class pattern '***': three stars in a row (* or ** are meant)"
    "include=filtered.al-pha|option include has a bad class pattern 'filtered.al-pha': a character that no class name holds"
)
for case in "${bad_patterns[@]}"; do
    expect_refused_start "$java" "$agent" "$classes" FiltersMain "${case%%|*}" "${case#*|}" "filters: " "$work"
done
