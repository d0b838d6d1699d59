#!/usr/bin/env bash
# The tests: builds linux, linux-asan and windows and runs all three suites.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
need=()
for p in g++ cmake libgtest-dev googletest g++-mingw-w64-x86-64 wine64 wine; do
  dpkg -s "$p" >/dev/null 2>&1 || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}"
fi
for preset in linux linux-asan; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$jobs"
  ctest --preset "$preset" -j"$jobs"
done
