#!/usr/bin/env bash
# javac instrumented whole: the JDK's javac compiles a generated source tree,
# with an annotation processor that adds a second round, once as it is and
# once under the agent, both with class data sharing off (so that every class
# is loaded from its class file and goes through the agent's hook) and with
# the verifier on for every class, boot classes included. The class files,
# generated sources and resources of both runs must be byte-identical, and
# the agent must have rewritten at least MIN_REWRITTEN classes and failed on
# none. The wall times of both runs are printed.
#   javac_whole.sh JDK_HOME AGENT TEST_SOURCES WORK_DIR AGENT_OPTIONS MIN_REWRITTEN
source "$(dirname "$0")/agent_test_lib.sh"
jdk=$1 agent=$2 sources=$3 work=$4 options=$5 min_rewritten=$6
rm -rf "$work" && mkdir -p "$work"

"$jdk/bin/javac" -d "$work/processor" "$sources/SummaryProcessor.java"
"$jdk/bin/java" "$sources/GenerateSources.java" "$work/tree" 4 4
find "$work/tree" -name '*.java' | sort >"$work/files.txt"

vm_flags=(-J-Xshare:off -J-XX:+UnlockDiagnosticVMOptions
          -J-XX:+BytecodeVerificationLocal -J-XX:+BytecodeVerificationRemote)
compile_flags=(-g -parameters -Xlint:all -Xdoclint:all,-missing -Xmaxwarns 1 --release 17
               -processorpath "$work/processor" -processor SummaryProcessor)

compile() {  # compile NAME [javac arguments...]
    local name=$1
    shift
    mkdir -p "$work/$name/classes" "$work/$name/sources"
    "$@" "${vm_flags[@]}" "${compile_flags[@]}" -d "$work/$name/classes" -s "$work/$name/sources" \
        @"$work/files.txt" >"$work/$name.out" 2>"$work/$name.err" ||
        { cat "$work/$name.err"; fail "javac ($name) exited with $?"; }
}

start=$(now)
compile plain "$jdk/bin/javac"
plain_seconds=$(seconds_since "$start")
start=$(now)
compile agent under_agent_runtime "$jdk/bin/javac" -J-agentpath:"$agent"="$options,top=5,out=$work/calls.csv"
agent_seconds=$(seconds_since "$start")
sed -n '/^vellox agent/,$p' "$work/agent.err"
echo "wall time: plain javac ${plain_seconds} s, under the agent (${options}) ${agent_seconds} s"

expect_at_least "class files written" 100 "$(find "$work/plain/classes" -name '*.class' | wc -l)"
diff -r "$work/plain" "$work/agent" >"$work/differences.txt" ||
    { head -20 "$work/differences.txt"; fail "the two runs wrote different files"; }
echo "ok: the class files, generated sources and resources of both runs are identical"

report=$work/agent.err
expect_at_least "classes rewritten" "$min_rewritten" "$(report_count "$report" rewritten)"
expect_eq "classes vellox failed on" "0" "$(report_count "$report" failed)"
expect_not_in "no vellox error" "vellox failed on class" "$report"
expect_not_in "no verification error" "VerifyError" "$report"
seen=$(report_count "$report" "classes seen")
accounted=$(( $(report_count "$report" rewritten) + $(report_count "$report" unchanged) +
              $(report_count "$report" "passed through") ))
expect_eq "every class seen is accounted for" "$seen" "$accounted"

table=$work/calls.csv
# One call of process per round: the sources, the generated summaries, the last.
expect_eq "the processor's rounds" "3,3" "$(csv_counts "$table" SummaryProcessor process \
    '(Ljava/util/Set;Ljavax/annotation/processing/RoundEnvironment;)Z')"
# javac's main ends in System.exit, so it never returns.
expect_eq "javac's entry" "1,0" "$(csv_counts "$table" com/sun/tools/javac/Main main '([Ljava/lang/String;)V')"
expect_at_least "tracked calls" 1000000 "$(report_count "$report" 'tracked calls')"

case ",$options," in
    *,early=on,*)
        expect_at_least "calls of String.length, a class loaded before the VM went live" 1000 \
            "$(csv_counts "$table" java/lang/String length '()I' | cut -d, -f1)" ;;
    *)
        expect_eq "String, loaded before the VM went live, is left alone" "" \
            "$(csv_counts "$table" java/lang/String length '()I')" ;;
esac
case ",$options," in
    *,objects=on,*)
        expect_at_least "objects created" 100000 "$(report_count "$report" 'objects created')"
        expect_eq "Object's constructor is rewritten, without call tracking" "0,0" \
            "$(csv_counts "$table" java/lang/Object '<init>' '()V')" ;;
esac
case ",$options," in
    *,arrays=on,*)
        expect_at_least "arrays created" 10000 "$(report_count "$report" 'arrays created')" ;;
esac
