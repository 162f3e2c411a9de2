#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when they
# are missing. Each file in tools/packages/ lists the packages of one concern,
# one a line; a line "--no-install-recommends NAME" installs NAME without its
# recommendations. Needs root to install; without root it only reports.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

missing=()
missing_bare=()
while read -r line; do
  line="${line%%#*}"
  [ -z "${line// }" ] && continue
  bare=0
  if [[ "$line" == --no-install-recommends* ]]; then bare=1; line="${line#--no-install-recommends }"; fi
  for pkg in $line; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      if [ $bare = 1 ]; then missing_bare+=("$pkg"); else missing+=("$pkg"); fi
    fi
  done
done < <(cat "$here"/packages/*.txt)

if [ ${#missing[@]} -eq 0 ] && [ ${#missing_bare[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" != 0 ]; then
  echo "missing packages (run as root to install): ${missing[*]} ${missing_bare[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
[ ${#missing[@]} -eq 0 ] || apt-get install -y -qq "${missing[@]}"
[ ${#missing_bare[@]} -eq 0 ] || apt-get install -y -qq --no-install-recommends "${missing_bare[@]}"
