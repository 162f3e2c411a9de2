#!/usr/bin/env bash
# Checks what the built library offers and what it needs from the system:
# it exports exactly vellox and vellox_classname, and depends on the C runtime
# alone. Reads the files only, so it runs on the build host for both targets.
#   exports_and_dependencies.sh elf NM READELF LIBRARY SANITIZED
#   exports_and_dependencies.sh pe  OBJDUMP NM DLL IMPORT_LIBRARY
set -euo pipefail

expected_exports=$'vellox\nvellox_classname'
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Compares a sorted list of names with the expected one.
expect_names() {
  local what=$1 expected=$2 actual=$3
  if [ "$actual" != "$expected" ]; then
    fail "$what: expected"$'\n'"$expected"$'\n'"but found"$'\n'"$actual"
  fi
}

# Every name of the list must match one of the allowed patterns (anchored
# extended regular expressions).
expect_only() {
  local what=$1 list=$2
  shift 2
  local name pattern ok
  while read -r name; do
    [ -z "$name" ] && continue
    ok=0
    for pattern in "$@"; do
      if [[ "$name" =~ ^($pattern)$ ]]; then ok=1; fi
    done
    [ $ok = 1 ] || fail "$what: $name is not allowed (allowed: $*)"
  done <<<"$list"
}

check_elf() {
  local nm=$1 readelf=$2 library=$3 sanitized=$4
  [ -f "$library" ] || { fail "no library at $library"; return; }

  local exports
  exports=$("$nm" -D --defined-only "$library" | awk 'NF >= 3 { print $NF }' | sort)
  expect_names "dynamic symbols defined by $library" "$expected_exports" "$exports"

  local needed
  needed=$("$readelf" -d "$library" | sed -n 's/.*(NEEDED).*Shared library: \[\(.*\)\]/\1/p' | sort)
  echo "NEEDED: $(echo $needed)"
  if [ "$sanitized" = ON ]; then
    # A sanitizer build cannot link its runtimes statically into a shared
    # library: libasan and libubsan are needed besides libc there, and only
    # there. The release build is checked strictly.
    expect_only "NEEDED libraries of $library" "$needed" 'libc\.so\.6' 'libasan\.so\.[0-9]+' 'libubsan\.so\.[0-9]+'
  else
    expect_only "NEEDED libraries of $library" "$needed" 'libc\.so\.6'
  fi
}

check_pe() {
  local objdump=$1 nm=$2 dll=$3 import_library=$4
  [ -f "$dll" ] || { fail "no DLL at $dll"; return; }
  local dump
  dump=$("$objdump" -p "$dll")

  # The names of the export table follow its "[Ordinal/Name Pointer] Table"
  # heading, one a line, up to the next blank line.
  local exports
  exports=$(awk '/^\[Ordinal\/Name Pointer\] Table/ { inside = 1; next }
                 inside && NF == 0 { inside = 0 }
                 inside { print $NF }' <<<"$dump" | sort)
  expect_names "export table of $dll" "$expected_exports" "$exports"

  # MinGW-w64 links against the system's msvcrt.dll, the C runtime that
  # every Windows version ships.
  local imports
  imports=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump" | sort)
  echo "imports: $(echo $imports)"
  expect_names "DLLs imported by $dll" $'KERNEL32.dll\nmsvcrt.dll' "$imports"

  # A program links against the import library: it must offer the same two.
  [ -f "$import_library" ] || { fail "no import library at $import_library"; return; }
  local imported
  imported=$("$nm" "$import_library" | awk '$NF ~ /^__imp_/ { sub(/^__imp_/, "", $NF); print $NF }' | sort)
  expect_names "__imp_ symbols of $import_library" "$expected_exports" "$imported"
}

case "${1:-}" in
  elf) shift; check_elf "$@" ;;
  pe)  shift; check_pe "$@" ;;
  *)   echo "usage: $0 elf|pe ..." >&2; exit 2 ;;
esac

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "exports and dependencies as expected"
