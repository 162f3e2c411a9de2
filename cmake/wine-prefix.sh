#!/usr/bin/env bash
# Prepares and stops the Wine prefix in which the Windows build's tests run.
# ctest calls it (cmake/WineTesting.cmake) with WINEPREFIX, WINEDEBUG and
# WINEDLLOVERRIDES set as for the tests themselves.
#   wine-prefix.sh setup   create the prefix on first use, then start its server
#   wine-prefix.sh stop    stop the server of this prefix, and of no other
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the Wine prefix of the build tree}"
ready="$WINEPREFIX/vellox-prefix-ready"
log="$WINEPREFIX.log"

create_prefix() {
  # wineboot returns before the server has finished writing the prefix.
  wineboot -i && wineserver -w &&
    # The registry entry keeps winemenubuilder off even for a program started
    # without our WINEDLLOVERRIDES.
    wine reg add 'HKCU\Software\Wine\DllOverrides' /v winemenubuilder.exe /t REG_SZ /d '' /f &&
    wineserver -w &&
    grep -q '"winemenubuilder.exe"=""' "$WINEPREFIX/user.reg"
}

case "${1:-}" in
  setup)
    if [ ! -f "$ready" ]; then
      rm -rf "$WINEPREFIX"
      mkdir -p "$(dirname "$WINEPREFIX")"
      # Wine is chatty on first boot; its messages matter only when it fails.
      if ! create_prefix >"$log" 2>&1; then
        cat "$log" >&2
        echo "could not prepare the Wine prefix $WINEPREFIX" >&2
        exit 1
      fi
      touch "$ready"
    fi
    # The server stays up until the stop step, so that no test pays for a
    # cold start (most of a second). Its first program also starts Wine's
    # system processes (services, device drivers), which live as long as the
    # server and keep the standard output and error they were started with:
    # started here, they hold the log file rather than the output pipe of a
    # test, which ctest would otherwise wait on until the server ends.
    wineserver -p </dev/null >>"$log" 2>&1 || true   # fails when it already runs
    if ! wine cmd.exe /c exit </dev/null >>"$log" 2>&1; then
      cat "$log" >&2
      echo "Wine does not start programs in $WINEPREFIX" >&2
      exit 1
    fi
    ;;
  stop)
    wineserver -k 2>/dev/null || true      # fails when none runs
    wineserver -w
    ;;
  *)
    echo "usage: $0 setup|stop" >&2
    exit 2
    ;;
esac
