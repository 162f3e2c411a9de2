#!/usr/bin/env bash
# Twenty counts one after another in one VM, each attached with jcmd and
# ended by duration=, on the AttachTarget fixture, whose 8 threads stay busy
# while it runs a phase in each count, whose Window.single uses Float,
# Double and Math: their constant pools hold NaN constants, which the VM
# never matches when it merges a class's old and new pools at a
# redefinition. Every class is verified.
#   - every count's phase is counted exactly, in the counters that the first
#     count made (the later ones take their sums at the start off);
#   - every attach and every restore stays within a fixed time;
#   - the VM is given the same two class files of Float, Double and Math at
#     every count (rewritten, original), so that the pools it merges grow by
#     no more than the NaN constants at a redefinition;
#   - the agent keeps the same classes for later counts after every count;
#     the target's RSS is printed.
# Before them, two attaches are refused: an option that jcmd cut at its
# '=', and a report= file in a folder that does not exist.
# With "all", the counts rewrite every class, not the fixture's and those
# three only.
#   recount.sh JAVA AGENT FIXTURE_CLASSES WORK_DIR [all]
source "$(dirname "$0")/agent_test_lib.sh"
java=$1 agent=$2 classes=$3 work=$4 scope=${5:-filtered}
jcmd=$(dirname "$java")/jcmd
rm -rf "$work" && mkdir -p "$work/target/control"
target=$work/target control=$work/target/control
counts=20
count_seconds=2
wait_seconds=120
# Far above what an attach or a restore of these classes takes (a few
# hundredths of a second), far below the tens of seconds that classes whose
# pools grow at every count came to.
max_agent_seconds=3
# Over every class, vellox rewrites some 900 of the JDK's at each attach:
# about a second on a quiet machine, several under load.
[ "$scope" != all ] || max_agent_seconds=20
# jcmd starts a VM of its own.
max_jcmd_seconds=20
watched="java.lang.Float java.lang.Double java.lang.Math"
options="duration=$count_seconds,top=3"
[ "$scope" = all ] || options+=",include=AttachTarget*:Late:java.lang.Float:java.lang.Double:java.lang.Math"

(cd "$target" && exec "${agent_runtime[@]}" "$java" -XX:+UnlockDiagnosticVMOptions -XX:+BytecodeVerificationLocal \
    -XX:+BytecodeVerificationRemote \
    -Xlog:redefine+class+constantpool=info,redefine+class+load=debug:file=redefine.log \
    -cp "$classes" AttachTarget control >out.txt 2>err.txt) &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
wait_for "$control/ready"

# jcmd hands on an unquoted duration=5 as "duration".
"$jcmd" "$pid" JVMTI.agent_load "$agent" duration=5 >"$work/unquoted.txt" 2>&1 || true
expect_in "an option cut by jcmd is refused" "return code: -1" "$work/unquoted.txt"
expect_in "the line says how to quote for jcmd" \
    "vellox agent: option 'duration' is not of the form key=value" "$target/err.txt"
expect_in "with the example" "in double quotes inside the shell's quotes, as in jcmd PID JVMTI.agent_load" \
    "$target/err.txt"
attach "duration=5,report=missing/report.txt" "$work/missing.txt"
expect_in "a report in a missing folder is refused" "return code: -1" "$work/missing.txt"
expect_in "named in full, in the target's folder" \
    "vellox agent: option report: cannot write $target/missing/report.txt (No such file or directory)" \
    "$target/err.txt"

rss_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"
}
# The number before TEXT on the agent's Nth line that starts with PREFIX.
#   agent_seconds N PREFIX
agent_seconds() {
    grep "^vellox agent: $2" "$target/err.txt" | sed -n "${1}p" | sed 's/.* in \([0-9.]*\) s.*/\1/'
}
within() {  # within WHAT LIMIT SECONDS
    awk -v s="$3" -v limit="$2" 'BEGIN { exit !(s <= limit) }' || fail "$1 took $3 s, more than $2 s"
}

printf '%5s %8s %8s %8s %10s  %s\n' count jcmd attach restore "RSS (kB)" "kept by the agent"
for n in $(seq 1 "$counts"); do
    start=$(now)
    attach "$options,out=count$n.csv" "$work/jcmd$n.txt" >/dev/null
    jcmd_seconds=$(seconds_since "$start")
    expect_in "count $n: attach taken" "return code: 0" "$work/jcmd$n.txt" >/dev/null
    phase "$n" busy
    wait_for "$target/count$n.csv" 'AttachTarget$Window'
    until [ "$(grep -c '^vellox agent: the count has ended' "$target/err.txt")" -ge "$n" ]; do
        kill -0 "$pid" || fail "the target ended"
        sleep 0.1
    done
    attach_seconds=$(agent_seconds "$n" 'attached: ')
    restore_seconds=$(agent_seconds "$n" 'the count has ended: ')
    kept=$(grep '^vellox agent: the count has ended' "$target/err.txt" | sed -n "${n}p" | sed 's/.*; //')
    printf '%5s %8s %8s %8s %10s  %s\n' "$n" "$jcmd_seconds" "$attach_seconds" "$restore_seconds" "$(rss_kb)" "$kept"
    echo "$kept" >>"$work/kept.txt"
    within "count $n: jcmd" "$max_jcmd_seconds" "$jcmd_seconds"
    within "count $n: the attach" "$max_agent_seconds" "$attach_seconds"
    within "count $n: the restore" "$max_agent_seconds" "$restore_seconds"
    table=$target/count$n.csv
    expect_eq "count $n: Window.shared" "80000,80000" "$(csv_counts "$table" 'AttachTarget$Window' shared '(I)V')" >/dev/null
    expect_eq "count $n: Window.single" "1000,1000" "$(csv_counts "$table" 'AttachTarget$Window' single '(I)V')" >/dev/null
    expect_eq "count $n: Late.run" "500,500" "$(csv_counts "$table" Late run '(I)V')" >/dev/null
done
expect_not_in "every class restored at every count" "could not be" "$target/err.txt"
expect_eq "the counts ended" "$counts" "$(grep -c '^vellox agent: the count has ended' "$target/err.txt")"
echo "ok: every count exact, every attach and restore within $max_agent_seconds s"

# The agent keeps the same classes after every count: the first counts load
# the JDK's classes of the attach and of the timer, which the later ones find.
settled=$(sed -n 3p "$work/kept.txt")
if [ "$scope" = all ]; then
    settled_classes=$(sed 's/ classes.*//; s/,//g' <<<"$settled")
    last_classes=$(tail -1 "$work/kept.txt" | sed 's/ classes.*//; s/,//g')
    expect_at_most "classes kept after the last count, next to the third (a few the program loads late)" \
        $((settled_classes + 20)) "$last_classes"
else
    expect_eq "classes kept after every count from the third" "$(sed -n '3,$p' "$work/kept.txt" | sort -u)" "$settled"
fi

# What the VM was given and what it made of it, from its log: the pool of the
# class file handed over (scratch_cp_len), rewritten or original, and the
# merged pool the class runs with afterwards (merge_cp_len).
log=$target/redefine.log
pools() {  # pools CLASS FIELD: the FIELD of every redefinition of CLASS, in order
    awk -v class="$1" -v field="$2" '
        /loading name=/ { match($0, /loading name=[^ ]+/); name = substr($0, RSTART + 13, RLENGTH - 13) }
        /\[redefine,class,constantpool\]/ && name == class && index($0, "] " field "=") + index($0, " " field "=") {
            if (match($0, field "=[0-9]+")) print substr($0, RSTART + length(field) + 1, RLENGTH - length(field) - 1)
        }' "$log"
}
for class in $watched; do
    handed=$(pools "$class" scratch_cp_len | sort -un | tr '\n' ' ')
    merged=$(pools "$class" merge_cp_len)
    redefined=$(wc -l <<<"$merged")
    first=$(head -1 <<<"$merged") last=$(tail -1 <<<"$merged")
    echo "$class: $redefined redefinitions, pools handed over: $handed; merged pool $first -> $last"
    expect_eq "$class: redefined at every attach and restore" "$((2 * counts))" "$redefined"
    expect_eq "$class: two class files handed over, the same at every count" "2" "$(wc -w <<<"$handed")"
    expect_at_most "$class: merged pool growth, a few entries a redefinition (the NaN constants')" \
        $((first + 4 * (redefined - 1))) "$last"
done

# On JDK 25 the flight recorder's jdk.jfr.Event is loaded by the first
# count's attach, and the VM refuses its kept class file: the agent goes by
# the VM's own for it, and restores it at every count all the same.
jfr_redefinitions=$(grep -c "redefined name=jdk.jfr.Event, " "$log" || true)
if [ "$jfr_redefinitions" -gt 0 ]; then
    expect_at_least "jdk.jfr.Event: rewritten and restored at every count" $((2 * counts - 1)) "$jfr_redefinitions"
fi

touch "$control/stop"
status=0
wait "$pid" || status=$?
trap - EXIT
expect_eq "the target exits normally" "0" "$status"
expect_in "the target ran every phase" "phases: $counts" "$target/out.txt"
expect_not_in "no verification error" "VerifyError" "$target/err.txt"
