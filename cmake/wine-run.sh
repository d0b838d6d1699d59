#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs a test program under Wine.
#
# The program's output goes to a file, never to a pipe, and the run ends
# when the program ends. A Wine process that finds a service of the prefix
# not running (explorer.exe, rpcss.exe, ...) starts it, and the service
# inherits the process's standard streams and lives as long as the
# persistent wineserver: a reader of a pipe (tee, CTest) would wait for an
# end of file that never comes, and a test that had passed would hang until
# its timeout (seen in CI: "[  PASSED  ]" and then 1500 s of nothing). The
# file is passed on as it grows, so a run cut off by its timeout still shows
# what it printed.
#
# Now and then, on a loaded machine, Wine cannot set up a new process (with
# WINEDEBUG=err+all it says "failed to map the shared user data: c0000018",
# an address already taken in the new process): the program never runs and,
# with WINEDEBUG=-all, nothing is printed. Every program run here prints
# something before it ends (a test program its first line at once), so a run
# that ends with a non-zero code and no output at all is started again,
# twice at most, and says so.
set -u
log=$(mktemp)
pid=
follower=
trap 'rm -f "$log"' EXIT
# CTest's timeout ends this script: the program and the follower with it.
trap 'kill $pid $follower 2>/dev/null; exit 143' TERM INT
attempt=0
while :; do
  : >"$log"
  wine "$@" </dev/null >"$log" 2>&1 &
  pid=$!
  # Follows the file until the program has ended, then prints the rest.
  tail -s 0.2 -n +1 -f --pid="$pid" "$log" &
  follower=$!
  rc=0
  wait "$pid" || rc=$?
  wait "$follower" || true
  if [ "$rc" = 0 ] || [ -s "$log" ] || [ "$attempt" -ge 2 ]; then
    exit "$rc"
  fi
  attempt=$((attempt + 1))
  echo "wine-run: $1 ended with exit code $rc without a word; started again"
  sleep 1
done
