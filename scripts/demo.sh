#!/usr/bin/env bash
# The main job: build the program (Linux, optimised) and run it.
#
# Everything the run touches stays inside demo/ (ignored by git): the
# registry store, the drive map and the message log. The program ends with
# exit code 33 on every path; the script succeeds when it did.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

need=()
for p in g++ make cmake; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq </dev/null
  apt-get install -y -qq "${need[@]}" </dev/null >/dev/null
fi

cmake --preset linux-release -DTVN_BUILD_TESTS=OFF </dev/null >/dev/null
cmake --build --preset linux-release -j"$(nproc)" --target tvnimport tvntool </dev/null

demo="$PWD/demo"
rm -rf "$demo"
mkdir -p "$demo/registry" "$demo/dosdevices"
export TVN_REGISTRY_DIR="$demo/registry"
export TVN_DOSDEVICES="$demo/dosdevices"

echo "== tvnimport (no file argument: registers itself as the .zlv handler)"
set +e
build/linux-release/bin/tvnimport </dev/null
code=$?
set -e
echo "tvnimport exited with $code"
if [ "$code" -ne 33 ]; then
  echo "demo FAILED: the program's exit code is 33 on every path" >&2
  exit 1
fi
echo "demo passed"
