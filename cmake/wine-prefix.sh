#!/bin/sh
# The Wine fixture of the Windows tests (see cmake/tvn.cmake).
#   start: create the prefix named by WINEPREFIX if needed and start one
#          persistent wineserver for it;
#   stop:  end that server and every Wine process of the prefix.
# The server's standard streams go to /dev/null so that it never holds the
# output of the test run open after the run has ended.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

case "${1:-}" in
  start)
    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted earlier run would keep old state.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "creating the Wine prefix $WINEPREFIX"
      wineboot --init </dev/null >/dev/null 2>&1 || true
    fi
    # The prefix must work: run a built-in console program.
    wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
    echo "wine ready: $(wine --version 2>/dev/null)"
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
  *)
    echo "usage: wine-prefix.sh start|stop" >&2
    exit 2
    ;;
esac
