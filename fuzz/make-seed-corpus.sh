#!/usr/bin/env bash
# Builds the fuzz targets' seed corpora from scratch and minimises them into
# fuzz/corpus/vellox and fuzz/corpus/classname (committed; rerun this after
# a change that makes the old seeds miss new code):
#   - a few hundred small class files of the installed JDK,
#   - the test fixtures' Java sources, compiled here,
#   - old-format copies of some of them (version 49, no StackMapTable), in
#     which a widened conditional branch is rewritten rather than kept,
# each behind the parameter bytes of fuzz_vellox (fuzz_input.h), with varied
# parameters. Minimised with libFuzzer's -merge=1.
#   - for fuzz_vellox only, the trampoline seeds (TrampolineSeedGenerator.java,
#     written with Debian's ASM): methods of about 14 KB whose conditional
#     branches need trampolines once the newarray tracker is inserted. They
#     go in whole, not through the merge: each is a different path through
#     the trampolines, and a merge would keep only those that add counters.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
work="$build/seed-work"
"$root/fuzz/build-fuzz-targets.sh" >/dev/null
classes="$("$root/fuzz/jdk-classes.sh")"

rm -rf "$work"
mkdir -p "$work/raw" "$work/fixtures" "$work/vellox" "$work/classname"

# Small JDK classes, every fourth one under 3 KB, in a stable order.
find "$classes" -name '*.class' ! -name module-info.class -size -3k | LC_ALL=C sort |
  awk 'NR % 4 == 0 && n++ < 600' | while read -r f; do
    cp "$f" "$work/raw/jdk-$(echo "$f" | md5sum | cut -c1-12).class"
  done

# The fixtures of the test suites, compiled.
mapfile -t sources < <(find "$root/tests" -name '*.java' -path '*fixtures*' -o -name '*.java' -path '*tests/instrument/java*' | LC_ALL=C sort)
if [ ${#sources[@]} -gt 0 ]; then
  javac -nowarn -d "$work/fixtures" "${sources[@]}" 2>/dev/null || echo "some fixtures did not compile" >&2
  find "$work/fixtures" -name '*.class' | while read -r f; do cp "$f" "$work/raw/fixture-$(basename "$f")"; done
fi

# Old-format copies of a tenth of them.
python3 "$root/fuzz/old_format_copy.py" "$work/raw" $(ls "$work/raw" | awk 'NR % 10 == 0')

# Parameter bytes: every class once with all trackers and a varied rest.
i=0
for f in "$work/raw"/*; do
  i=$((i + 1))
  flags=$(( (i * 37 % 256) | 0x1e ))
  choice=$(( i % 12 ))
  printf "\\x$(printf %02x $flags)\\x$(printf %02x $choice)" > "$work/vellox/$(basename "$f")"
  cat "$f" >> "$work/vellox/$(basename "$f")"
done

mkdir -p "$root/fuzz/corpus/vellox" "$root/fuzz/corpus/classname"

# The trampoline seeds, with the newarray tracker always named (without it
# their code does not grow), named by their digest as the merge names inputs.
asm="${VELLOX_ASM_JAR:-/usr/share/java/asm.jar}"
mkdir -p "$work/trampoline-generator" "$work/trampolines"
# Most of its shapes are those of the JVM tests' far-branch classes, in their source.
javac -nowarn -cp "$asm" -d "$work/trampoline-generator" "$root/fuzz/TrampolineSeedGenerator.java" \
  "$root/tests/jvm/generators/FarBranchShapes.java"
java -cp "$work/trampoline-generator:$asm" TrampolineSeedGenerator "$work/trampolines"
# The other parameters follow from the class's name, so that a new shape
# leaves the others' seeds as they were.
i=0
for f in "$work/trampolines"/*.class; do
  i=$((i + 1))
  h=$(basename "$f" | cksum | cut -d' ' -f1)
  flags=$(( (h % 256) & 0xe1 | 0x1e ))
  choice=$(( h / 256 % 12 ))
  seed="$work/trampoline-seed"
  printf "\\x$(printf %02x $flags)\\x$(printf %02x $choice)" > "$seed"
  cat "$f" >> "$seed"
  mv "$seed" "$root/fuzz/corpus/vellox/$(sha1sum "$seed" | cut -d' ' -f1)"
done
echo "$i trampoline seeds in fuzz/corpus/vellox"
"$build/fuzz/fuzz_vellox" -merge=1 -detect_leaks=0 -max_len=131072 "$root/fuzz/corpus/vellox" "$work/vellox"
"$build/fuzz/fuzz_classname" -merge=1 -detect_leaks=0 -max_len=131072 "$root/fuzz/corpus/classname" "$work/raw"
echo "seed corpora: $(ls "$root/fuzz/corpus/vellox" | wc -l) for vellox, $(ls "$root/fuzz/corpus/classname" | wc -l) for vellox_classname"
