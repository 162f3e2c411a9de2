#!/usr/bin/env bash
# Extracts the installed JDK's class files once into build/jdk-classes and
# prints that directory. The fuzz seeds and the thread test read them.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dest="$root/build/jdk-classes"
jdk="${JAVA_HOME:-$(dirname "$(dirname "$(readlink -f "$(command -v javac)")")")}"
if [ ! -f "$dest/.complete" ] || [ "$jdk/lib/modules" -nt "$dest/.complete" ]; then
  rm -rf "$dest"
  mkdir -p "$dest"
  "$jdk/bin/jimage" extract --dir "$dest" "$jdk/lib/modules"
  touch "$dest/.complete"
fi
echo "$dest"
