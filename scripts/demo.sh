#!/usr/bin/env bash
# The main job: build the program (Linux, optimised), make a demo TALVORN
# database, import the sample export file into it and show the patients
# added.
#
# Everything the run touches stays inside demo/ (ignored by git):
#   demo/registry/          the registry store (TVN_REGISTRY_DIR), holding
#                           MainPath = D:\KVD\ , the data folder
#   demo/dosdevices/d:      the drive map (TVN_DOSDEVICES): D: is demo/drive_d
#   demo/drive_d/KVD/       the database, made by "tvntool create"
#   demo/drive_d/In/        the export file to import (deleted by the import)
# The program's messages go to stderr as "Caption: text". It ends with exit
# code 33 on every path; the script fails when it does not, or when the
# database does not verify afterwards.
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
cmake --build --preset linux-release -j"${TVN_JOBS:-$(nproc)}" --target tvnimport tvntool </dev/null >/dev/null
bin="$PWD/build/linux-release/bin"

demo="$PWD/demo"
rm -rf "$demo"
mkdir -p "$demo/registry" "$demo/dosdevices" "$demo/drive_d/In"
ln -s "$demo/drive_d" "$demo/dosdevices/d:"
export TVN_REGISTRY_DIR="$demo/registry"
export TVN_DOSDEVICES="$demo/dosdevices"
unset TALVORNPATH TALVORNREMOTEDRIVE TVN_MESSAGE_LOG
cat >"$demo/registry/HKEY_LOCAL_MACHINE.reg" <<'EOF'
REGEDIT4

[HKEY_LOCAL_MACHINE\SOFTWARE\KVD Software Systems\TALVORN]
"MainPath"="D:\\KVD\\"
EOF

echo "== tvntool create: an empty database in D:\\KVD\\"
"$bin/tvntool" create "$demo/drive_d/KVD"
cp samples/intake.zlv "$demo/drive_d/In/intake.zlv"

run() {
  set +e
  (cd "$demo" && "$bin/tvnimport" "$@" </dev/null)
  local code=$?
  set -e
  echo "tvnimport exited with $code"
  if [ "$code" -ne 33 ]; then
    echo "demo FAILED: the program's exit code is 33 on every path" >&2
    exit 1
  fi
}

echo "== tvnimport \"D:\\In\\intake.zlv\": import the sample"
run 'D:\In\intake.zlv'
if [ -e "$demo/drive_d/In/intake.zlv" ]; then
  echo "note: the export file is still there (the import keeps a file it could not import)"
fi

echo "== the patients added (tvntool dump D:\\KVD Patient)"
"$bin/tvntool" dump "$demo/drive_d/KVD" Patient
echo "== the stored intake forms (D:\\KVD\\EDocuments)"
ls "$demo/drive_d/KVD/EDocuments"
echo "== tvntool verify"
"$bin/tvntool" verify "$demo/drive_d/KVD"

echo "== tvnimport without a file: registers itself as the .zlv handler"
run
grep -i -A3 '\\.zlv\]' "$demo/registry/HKEY_LOCAL_MACHINE.reg" | head -4 || true
echo "demo passed"
