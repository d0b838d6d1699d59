#!/usr/bin/env bash
# The main job: build the programs (Linux, optimised) and run a real import.
#
# Makes an empty TALVORN database with `tvntool create`, points the demo
# registry's MainPath at it, imports samples/intake.zlv (three patients with
# their intake forms) with tvnimport, then shows the message log, the
# patients and their records with `tvntool dump`, the stored forms, Müller
# found by key with `tvntool find`; then imports samples/intake_revisit.zlv
# (two of the patients again on a later visit, and a new one), which adds
# two "Possible duplicate" alerts, and checks the database with `tvntool
# verify` ("ok").
#
# Everything the run touches stays inside demo/ (ignored by git, made anew
# on every run): the database, the registry store, the drive map, the
# temporary files and the message log. The script fails when a step does.
# TVN_JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
jobs=${TVN_JOBS:-$(nproc)}

source scripts/install_packages.sh
install_packages g++ make cmake libcli11-dev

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

# Runs tvnimport with the given arguments; it exits 33 on every path.
run_tvnimport() {
  local code=0
  "$bin/tvnimport" "$@" </dev/null || code=$?
  echo "tvnimport exited with $code"
  [ "$code" -eq 33 ] || fail "the program's exit code is 33 on every path"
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
run_tvnimport

echo "== tvnimport demo/inbox/intake.zlv (three patients with their intake forms)"
cp samples/intake.zlv "$demo/inbox/intake.zlv"
rm -f "$TVN_MESSAGE_LOG"
run_tvnimport "$demo/inbox/intake.zlv"

echo "== the message log (each message box as one JSON line)"
[ -f "$TVN_MESSAGE_LOG" ] || fail "no message was shown"
cat "$TVN_MESSAGE_LOG"
grep -q '"text":"3 patient(s) added to TALVORN..."' "$TVN_MESSAGE_LOG" ||
  fail "the import did not report three patients added"
if [ -e "$demo/inbox/intake.zlv" ]; then
  fail "the export file is still there"
fi
echo "the export file was deleted"

echo "== the run log (demo/db/TVNImport.log: one line per run)"
[ -f "$demo/db/TVNImport.log" ] || fail "no run log in the data folder"
tr -d '\r' <"$demo/db/TVNImport.log"
grep -q "	added=3	incomplete=0	already=0	duplicates=0	export=deleted	result=ok" "$demo/db/TVNImport.log" ||
  fail "the run log has no line for the import"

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

echo "== tvntool find demo/db Patient PatientLNameKey Müller --prefix --json"
found=$("$bin/tvntool" find "$demo/db" Patient PatientLNameKey Müller --prefix --json </dev/null)
echo "$found"
printf '%s' "$found" | grep -q '"lastName":"Müller"' || fail "find did not print Müller's record"

echo "== tvntool preview samples/intake_revisit.zlv --db demo/db (a later visit: who may be registered)"
"$bin/tvntool" preview samples/intake_revisit.zlv --db "$demo/db" </dev/null

echo "== tvnimport demo/inbox/intake_revisit.zlv (two returning patients and a new one)"
cp samples/intake_revisit.zlv "$demo/inbox/intake_revisit.zlv"
rm -f "$TVN_MESSAGE_LOG"
run_tvnimport "$demo/inbox/intake_revisit.zlv"
cat "$TVN_MESSAGE_LOG"
grep -qF '"text":"3 patient(s) added to TALVORN...\n2 of them may already be registered; see the alerts."' \
  "$TVN_MESSAGE_LOG" || fail "the import did not report the two possible duplicates"
echo "== the Possible duplicate alerts (tvntool dump demo/db Alert)"
alerts=$("$bin/tvntool" dump "$demo/db" Alert </dev/null)
printf '%s\n' "$alerts" | grep 'Possible duplicate' || true
[ "$(printf '%s\n' "$alerts" | grep -c 'Possible duplicate')" -eq 2 ] ||
  fail "there are not exactly two Possible duplicate alerts"
echo "== tvntool patient demo/db 1 (the first patient, now with two alerts)"
"$bin/tvntool" patient "$demo/db" 1 </dev/null

echo "== tvntool verify demo/db"
verdict=$("$bin/tvntool" verify "$demo/db" </dev/null) || true
echo "$verdict"
[ "$verdict" = "ok" ] || fail "the database does not verify"
echo "demo passed"
