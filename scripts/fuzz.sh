#!/usr/bin/env bash
# The fuzz runs: builds the libFuzzer targets with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each from its seed corpus
# (fuzz/corpus/xml, fuzz/corpus/isam; new inputs go to build/fuzz, never into the sources):
#   xml_fuzz   60 s  file loading, indexing, the walk, reference expansion
#   isam_fuzz 120 s  a small database with damaged headers and nodes
# Any crash, hang, leak or sanitizer report fails the run; its input is left
# in build/fuzz/artifacts/.
#
# TVN_FUZZ_SECONDS scales both times (e.g. 10 for a quick look).
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${TVN_JOBS:-$(nproc)}
build=build/fuzz

CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -DTVN_BUILD_FUZZ=ON -DTVN_BUILD_TESTS=OFF \
  -DTVN_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo </dev/null >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" --target xml_fuzz isam_fuzz -j"$jobs" </dev/null || exit 1

status=0
run() {
  local name=$1 corpus=$2 seconds=$3
  [ -n "${TVN_FUZZ_SECONDS:-}" ] && seconds=$TVN_FUZZ_SECONDS
  mkdir -p "$build/corpus/$name" "$build/artifacts"
  echo "== fuzz: $name for $seconds s"
  # The damaged-database target writes a small file set per input: keep
  # those files in memory where the machine has /dev/shm.
  local tmp=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && tmp=/dev/shm
  if TMPDIR=$tmp "$build/fuzz/$name" "$build/corpus/$name" "fuzz/corpus/$corpus" \
       -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -artifact_prefix="$build/artifacts/$name-" -print_final_stats=1 \
       </dev/null >"$build/$name.log" 2>&1; then
    echo "fuzz: $name passed ($(grep -E '^stat::number_of_executed_units' "$build/$name.log" | awk '{print $2}') inputs)"
  else
    tail -60 "$build/$name.log"
    echo "fuzz: $name FAILED"
    status=1
  fi
}
run xml_fuzz xml 60
run isam_fuzz isam 120
exit "$status"
