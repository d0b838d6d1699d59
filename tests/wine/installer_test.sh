#!/bin/sh
# The installer's round trip in a fresh Wine prefix: TALVORN's MainPath
# names the folder, TVNImport-Setup-<version>.exe /S installs into it
# (programs, association, Add/Remove Programs entry), opening an export
# file through the shell imports it, and the silent uninstall leaves the
# database and the registry as they were before the install. Then a second
# install, into a folder given with /D= on a PC without MainPath, records
# that folder as MainPath, and its uninstall removes it again.
#   installer_test.sh BIN_DIR SCRATCH_DIR SETUP.exe VERSION SAMPLE.zlv
set -eu
. "$(dirname "$0")/wine_test_util.sh"
bin=$1
dir=$2
setup=$3
version=$4
sample=$5
[ -f "$setup" ] || fail "no installer at $setup"

rm -rf "$dir"
mkdir -p "$dir"
# A prefix of its own, made fresh, with its own server.
export WINEPREFIX="$dir/prefix"
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
echo "== creating the Wine prefix"
wineboot --init </dev/null >/dev/null 2>&1 || true
wineserver -p </dev/null >/dev/null 2>&1 || true
export TVN_MESSAGE_LOG="$dir/messages.jsonl"

uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TVNImport'
talvorn_key='HKLM\SOFTWARE\KVD Software Systems\TALVORN'
# Every key the registration or the installer writes.
association_keys='HKCR\.zlv
HKCR\TVNImport.Wendelfarix
HKCR\Applications\TVnImport.exe
HKCU\Software\Classes\.zlv
HKCU\Software\Classes\TVNImport.Wendelfarix
HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\FileExts\.zlv'

# Runs the uninstaller silently; it copies itself away and runs on, so
# wait (at most 60 s) until it has removed itself.
uninstall() {
  wine "$1/TVNImport-Uninstall.exe" /S </dev/null || fail "the uninstaller did not start"
  i=0
  while [ -e "$1/TVNImport-Uninstall.exe" ] || key_present "$uninstall_key"; do
    i=$((i + 1))
    [ "$i" -le 120 ] || fail "the uninstall did not end within 60 s"
    sleep 0.5
  done
  sleep 1
}

key_present() {
  wine reg query "$1" </dev/null >/dev/null 2>&1
}

expect_clean_registry() {
  printf '%s\n' "$association_keys" | while read -r key; do
    key_absent "$key" || fail "left behind: $key"
  done
  key_absent "$uninstall_key" || fail "left behind: $uninstall_key"
  echo "ok: no association key and no Add/Remove Programs entry left"
}

echo "== 1: install into MainPath's folder"
kvd="$dir/KVD"
mkdir -p "$kvd/EDocuments"
set_main_path "$(winpath "$kvd")\\"
wine "$setup" /S </dev/null || fail "the silent install failed"
for f in TVNImport.exe tvntool.exe TVNImport-Uninstall.exe; do
  [ -f "$kvd/$f" ] || fail "not installed: $f"
done
cmp "$bin/TVNImport.exe" "$kvd/TVNImport.exe" || fail "TVNImport.exe differs from the build"
expect_value "$uninstall_key" DisplayVersion "$version"
expect_value "$uninstall_key" DisplayName TVNImport
expect_value "$uninstall_key" QuietUninstallString "\"$(winpath "$kvd")\\TVNImport-Uninstall.exe\" /S"
expect_value 'HKCR\TVNImport.Wendelfarix\shell\open\command' '' \
  "\"$(winpath "$kvd")\\TVNImport.exe\" \"%1\""
[ ! -s "$TVN_MESSAGE_LOG" ] || fail "the registration showed messages: $(cat "$TVN_MESSAGE_LOG")"

echo "== 1: a double click on an export file"
wine_run "$kvd/tvntool.exe" create "$(winpath "$kvd")" </dev/null || fail "tvntool create"
mkdir -p "$dir/inbox"
open_through_shell "$sample" "$dir"
expect_patients "$kvd" 3
grep -q "	mode=import	file=.*INTAKE.ZLV	added=3	incomplete=0	already=0	duplicates=0	export=deleted	result=ok" \
  "$kvd/TVNImport.log" || fail "no run log line: $(cat "$kvd/TVNImport.log")"

echo "== 1: uninstall"
uninstall "$kvd"
for f in TVNImport.exe tvntool.exe; do
  [ ! -e "$kvd/$f" ] || fail "not removed: $f"
done
for f in Patient.dat Patient.idx EDocument.dat TVNImport.log EDocuments; do
  [ -e "$kvd/$f" ] || fail "the uninstall removed $f"
done
expect_clean_registry
# The MainPath it found stays: it is TALVORN's.
expect_value "$talvorn_key" MainPath "$(winpath "$kvd")\\"

echo "== 2: install with /D= on a PC without MainPath"
wine reg delete 'HKLM\SOFTWARE\KVD Software Systems' /f </dev/null >/dev/null 2>&1 || true
# (wine quotes an argument with a blank, and NSIS reads /D= only unquoted)
other="$dir/OtherFolder"
mkdir -p "$other"
wine "$setup" /S "/D=$(winpath "$other")" </dev/null || fail "the silent install with /D= failed"
[ -f "$other/TVNImport.exe" ] || fail "/D= was not followed"
expect_value "$talvorn_key" MainPath "$(winpath "$other")\\"
expect_value 'HKCR\TVNImport.Wendelfarix\shell\open\command' '' \
  "\"$(winpath "$other")\\TVNImport.exe\" \"%1\""
uninstall "$other"
[ ! -e "$other/TVNImport.exe" ] || fail "not removed: TVNImport.exe"
expect_clean_registry
key_absent "$talvorn_key" || fail "the MainPath the installer wrote was left behind"
key_absent 'HKLM\SOFTWARE\KVD Software Systems' || fail "the empty company key was left behind"
echo "installer_test: passed"
