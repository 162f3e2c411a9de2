#!/usr/bin/env bash
# Runs one of the agent's test scripts under another JDK than the one the
# agent was built with (the agent and its tracker jar are the same), or says
# that the JDK is not there and skips (exit status 77). With "fixtures", the
# fixture programs are first compiled by that JDK, so that their class files
# are of its version; the class files made by a generator come from the
# build.
#   other_jdk.sh JDK_HOME fixtures SCRIPT AGENT FIXTURE_SOURCES BUILT_FIXTURES WORK_DIR [SCRIPT_ARGUMENTS]
#   other_jdk.sh JDK_HOME javac_whole AGENT TEST_SOURCES WORK_DIR AGENT_OPTIONS MIN_REWRITTEN
source "$(dirname "$0")/agent_test_lib.sh"
jdk=$1 kind=$2
shift 2
if [ ! -x "$jdk/bin/java" ] || [ ! -x "$jdk/bin/javac" ]; then
    echo "skipped: no JDK at $jdk"
    exit 77
fi
echo "JDK: $("$jdk/bin/java" -version 2>&1 | head -1)"
case "$kind" in
    fixtures)
        script=$1 agent=$2 sources=$3 built=$4 work=$5
        shift 5
        rm -rf "$work" && mkdir -p "$work/classes"
        find "$sources" -name '*.java' | sort >"$work/sources.txt"
        "$jdk/bin/javac" -d "$work/classes" @"$work/sources.txt"
        find "$built" -maxdepth 1 -name 'DynamicConstants.class' -exec cp {} "$work/classes" \;
        exec bash "$(dirname "$0")/$script" "$jdk/bin/java" "$agent" "$work/classes" "$work/run" "$@" ;;
    javac_whole)
        exec bash "$(dirname "$0")/javac_whole.sh" "$jdk" "$@" ;;
    *)
        fail "unknown kind '$kind'" ;;
esac
