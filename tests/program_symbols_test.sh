#!/bin/sh
# The shipped programs carry nothing of the test support: no symbol of the
# tvn::support namespace, no fake Env, registry or desktop. Run by CTest with
# the toolchain's nm and the programs to look into.
#   program_symbols_test.sh NM PROGRAM...
set -u
nm_tool=$1
shift
pattern='tvn::support::|FakeEnv|MemoryRegistry|RecordingDesktop|MemEnv|FaultEnv|CountingEnv'
status=0
for program in "$@"; do
  if ! symbols=$("$nm_tool" -C "$program"); then
    echo "cannot read the symbols of $program" >&2
    status=1
    continue
  fi
  count=$(printf '%s\n' "$symbols" | wc -l)
  if [ "$count" -lt 100 ]; then
    echo "$program: only $count symbols (stripped?); nothing to check" >&2
    status=1
    continue
  fi
  found=$(printf '%s\n' "$symbols" | grep -E "$pattern")
  if [ -n "$found" ]; then
    echo "$program holds test-support symbols:" >&2
    printf '%s\n' "$found" | head -20 >&2
    status=1
  else
    echo "$program: $count symbols, none of the test support"
  fi
done
exit $status
