#!/usr/bin/env bash
# Merges what a long run (fuzz/run-long.sh) found into the saved corpora in
# fuzz/corpus/, keeping them small: the grown inputs up to 12 KB that add
# coverage, and for fuzz_vellox a few of the smallest inputs above 32 KB
# (the stretched branches that must widen), which the size cap would drop.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="$root/build/fuzz/fuzz"
for target in vellox classname; do
  grown="$root/build/fuzz/long-$target/corpus"
  [ -d "$grown" ] || continue
  pick="$root/build/fuzz/update-$target"
  rm -rf "$pick"
  mkdir -p "$pick"
  find "$grown" -type f -size -12289c -exec cp {} "$pick/" \;
  if [ $target = vellox ]; then
    find "$grown" -type f -size +32k -printf '%s %p\n' | sort -n | awk 'NR <= 8' | cut -d' ' -f2- |
      while read -r f; do cp "$f" "$pick/"; done
  fi
  "$bin/fuzz_$target" -merge=1 -detect_leaks=0 -max_len=131072 "$root/fuzz/corpus/$target" "$pick" 2>&1 |
    grep -E 'MERGE-OUTER: [0-9]+ new files'
  echo "fuzz/corpus/$target: $(ls "$root/fuzz/corpus/$target" | wc -l) inputs, $(du -sh "$root/fuzz/corpus/$target" | cut -f1)"
done
