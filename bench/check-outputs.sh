#!/usr/bin/env bash
# Checks that the library in the working tree hands back and calls exactly
# what the library of an earlier commit does: both are built with the output
# digest program (bench/output_digest.cpp) and run over the same inputs, and
# their digests must agree line for line.
#
#   bash bench/check-outputs.sh [REV] [--fixtures DIR]...
#
# REV (default HEAD) names the library to compare with. The inputs: the
# installed JDK's class files (module-info files too), every .class file
# under each --fixtures folder (for instance a build folder of the tests),
# the fuzz corpora, the growth study's synthetic methods and truncated and
# changed JDK classes. Builds go to build/check-outputs/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

work="$root/build/check-outputs"
mkdir -p "$work"

rev=HEAD
fixtures=()
count=0
while [ $# -gt 0 ]; do
  case "$1" in
    --fixtures)
      # A copy of the class files, so that both sides read the same bytes
      # even if the folder is rebuilt meanwhile.
      count=$((count + 1))
      copy="$work/fixtures/$count"
      rm -rf "$copy"
      mkdir -p "$copy"
      (cd "$2" && find . -name '*.class' -print0 | tar --null -cf - -T -) | tar -xf - -C "$copy"
      fixtures+=(--files "$copy")
      shift 2 ;;
    *) rev="$1"; shift ;;
  esac
done
jobs="${VELLOX_JOBS:-$(nproc)}"
cxx="${CXX:-g++}"
flags=(-O2 -std=c++20 -Wall -Wextra -Werror)

# build_digest <library source folder> <program>
build_digest() {
  local src="$1" out="$2" objects="$2.objects"
  rm -rf "$objects"
  mkdir -p "$objects"
  for file in "$src"/*.cpp; do
    "$cxx" "${flags[@]}" -fno-exceptions -fno-rtti -DVELLOX_BUILDING_LIBRARY -I"$src" \
      -c "$file" -o "$objects/$(basename "$file" .cpp).o" &
    while [ "$(jobs -r | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  wait
  "$cxx" "${flags[@]}" -I"$src" -Ibench -o "$out" bench/output_digest.cpp bench/corpus.cpp \
    bench/synthetic_class.cpp bench/fatal_guard.cpp "$objects"/*.o -lpthread
}

reference_src="$work/reference-src"
rm -rf "$reference_src"
mkdir -p "$reference_src"
git archive "$rev" instrument | tar -x -C "$reference_src"
echo "building the digest program against the library of $rev and of the working tree"
build_digest "$reference_src/instrument" "$work/digest-reference"
build_digest "$root/instrument" "$work/digest-current"

jdk="${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}"
classes="$work/jdk-classes"
if [ ! -f "$classes.stamp" ] || [ "$jdk/lib/modules" -nt "$classes.stamp" ]; then
  rm -rf "$classes"
  "$jdk/bin/jimage" extract --dir "$classes" "$jdk/lib/modules"
  touch "$classes.stamp"
fi

inputs=(--jdk "$classes" "${fixtures[@]}" --fuzz fuzz/corpus/vellox --fuzz fuzz/regressions
        --synthetic --mutants)
for side in reference current; do
  echo "digesting with the $side library"
  "$work/digest-$side" "${inputs[@]}" --list "$work/$side.list" > "$work/$side.digests"
done
if cmp -s "$work/reference.list" "$work/current.list"; then
  echo "outputs identical: $(wc -l < "$work/current.digests") digests over $(wc -l < "$work/current.list") calls"
  exit 0
fi
echo "OUTPUTS DIFFER:"
diff "$work/reference.digests" "$work/current.digests" | head -40
diff "$work/reference.list" "$work/current.list" | head -40
exit 1
