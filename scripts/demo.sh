#!/usr/bin/env bash
# The main job: build the program and run it.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v cmake >/dev/null || ! command -v g++ >/dev/null; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq g++ cmake
fi
cmake --preset linux-release -DTVN_BUILD_TESTS=OFF >/dev/null
cmake --build --preset linux-release -j"$(nproc)"
set +e
build/linux-release/bin/tvnimport
code=$?
set -e
echo "tvnimport exited with $code"
