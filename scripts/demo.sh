#!/usr/bin/env bash
# The main job: build the programs (Linux, optimised) and run a real import.
#
# Makes an empty TALVORN database with `tvntool create`, points the demo
# registry's MainPath at it, imports samples/intake.zlv (three patients with
# their intake forms) with tvnimport, then shows the message log, the
# patients and their records with `tvntool dump`, the stored forms, and
# checks the database with `tvntool verify` ("ok").
#
# Everything the run touches stays inside demo/ (ignored by git, made anew
# on every run): the database, the registry store, the drive map, the
# temporary files and the message log. The script fails when a step does.
# TVN_JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
jobs=${TVN_JOBS:-$(nproc)}

need=()
for p in g++ make cmake; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -qq </dev/null
  apt-get install -y -qq "${need[@]}" </dev/null >/dev/null
fi

cmake --preset linux-release -DTVN_BUILD_TESTS=OFF </dev/null >/dev/null
cmake --build --preset linux-release -j"$jobs" --target tvnimport tvntool </dev/null
bin="$PWD/build/linux-release/bin"

demo="$PWD/demo"
rm -rf "$demo"
mkdir -p "$demo/registry" "$demo/dosdevices" "$demo/temp" "$demo/inbox"
export TVN_REGISTRY_DIR="$demo/registry"
export TVN_DOSDEVICES="$demo/dosdevices"
export TVN_MESSAGE_LOG="$demo/messages.jsonl"
export TMPDIR="$demo/temp"
# The data folder comes from MainPath alone.
unset TALVORNPATH TALVORNREMOTEDRIVE

fail() {
  echo "demo FAILED: $*" >&2
  exit 1
}

echo "== tvntool create demo/db (an empty TALVORN database)"
"$bin/tvntool" create "$demo/db" </dev/null
ls "$demo/db"

echo "== MainPath in the demo registry (demo/registry/HKEY_LOCAL_MACHINE.reg)"
# A REGEDIT4 hive file as the program's registry store reads it: in a
# quoted value, '\' and '"' are escaped with '\'.
main_path=$(printf '%s' "$demo/db/" | sed -e 's/\\/\\\\/g' -e 's/"/\\"/g')
{
  printf 'REGEDIT4\n\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems]\n\n'
  printf '[HKEY_LOCAL_MACHINE\\SOFTWARE\\KVD Software Systems\\TALVORN]\n'
  printf '"MainPath"="%s"\n' "$main_path"
} >"$TVN_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"
cat "$TVN_REGISTRY_DIR/HKEY_LOCAL_MACHINE.reg"

echo "== tvnimport (no file argument: registers itself as the .zlv handler)"
set +e
"$bin/tvnimport" </dev/null
code=$?
set -e
echo "tvnimport exited with $code"
[ "$code" -eq 33 ] || fail "the program's exit code is 33 on every path"

echo "== tvnimport demo/inbox/intake.zlv (three patients with their intake forms)"
cp samples/intake.zlv "$demo/inbox/intake.zlv"
rm -f "$TVN_MESSAGE_LOG"
set +e
"$bin/tvnimport" "$demo/inbox/intake.zlv" </dev/null
code=$?
set -e
echo "tvnimport exited with $code"
[ "$code" -eq 33 ] || fail "the program's exit code is 33 on every path"

echo "== the message log (each message box as one JSON line)"
[ -f "$TVN_MESSAGE_LOG" ] || fail "no message was shown"
cat "$TVN_MESSAGE_LOG"
grep -q '"text":"3 patient(s) added to TALVORN..."' "$TVN_MESSAGE_LOG" ||
  fail "the import did not report three patients added"
if [ -e "$demo/inbox/intake.zlv" ]; then
  fail "the export file is still there"
fi
echo "the export file was deleted"

echo "== tvntool dump demo/db Patient"
"$bin/tvntool" dump "$demo/db" Patient </dev/null
for set in PatientCase Condition Alert EDocument; do
  echo "== tvntool dump demo/db $set"
  "$bin/tvntool" dump "$demo/db" "$set" </dev/null
done

echo "== the stored intake forms (demo/db/EDocuments)"
ls -l "$demo/db/EDocuments"
first=$(ls "$demo/db/EDocuments" | head -n 1)
# Stored in the ANSI code page (1252), shown here in UTF-8; the form's web
# address is replaced by the bare file name of the blank form.
echo "-- $first:"
iconv -f WINDOWS-1252 -t UTF-8 "$demo/db/EDocuments/$first" | head -n 8

echo "== tvntool verify demo/db"
verdict=$("$bin/tvntool" verify "$demo/db" </dev/null) || true
echo "$verdict"
[ "$verdict" = "ok" ] || fail "the database does not verify"
echo "demo passed"
