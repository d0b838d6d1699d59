#!/usr/bin/env bash
# CTest's emulator for the Windows build: runs a test program under Wine.
#
# Now and then, on a loaded machine, Wine cannot set up a new process (with
# WINEDEBUG=err+all it says "failed to map the shared user data: c0000018",
# an address already taken in the new process): the program never runs and,
# with WINEDEBUG=-all, nothing is printed. Every program run here prints
# something before it ends (a test program its first line at once), so a run
# that ends with a non-zero code and no output at all is started again,
# twice at most, and says so. Output is passed on as it comes (standard
# error joined to standard output, as CTest keeps them anyway).
set -u -o pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
attempt=0
while :; do
  rc=0
  wine "$@" 2>&1 | tee "$log" || rc=$?
  if [ "$rc" = 0 ] || [ -s "$log" ] || [ "$attempt" -ge 2 ]; then
    exit "$rc"
  fi
  attempt=$((attempt + 1))
  echo "wine-run: $1 ended with exit code $rc without a word; started again"
  sleep 1
done
