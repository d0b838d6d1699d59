# Helpers of the Wine round trips (sourced). They need WINEPREFIX and a
# running wineserver for it (the CTest fixture "wine"); every Wine program
# they start sees neither TALVORNPATH nor TALVORNREMOTEDRIVE, so that
# MainPath decides the data folder.
unset TALVORNPATH TALVORNREMOTEDRIVE

# printf, not echo: the shell's echo takes the backslashes of registry
# keys and Windows paths for escapes ("\c" ends its output).
fail() {
  printf 'FAILED: %s\n' "$*" >&2
  exit 1
}

# Runs `wine ARG...`; `wine_run -e CODE ARG...` when the program's own
# exit code is CODE rather than 0. Now and then, on a loaded machine, Wine
# cannot set up a new process (with WINEDEBUG=err+all it says "failed to
# map the shared user data: c0000018", an address already taken in the new
# process): the program never runs and, with WINEDEBUG=-all, nothing is
# printed. A run that ends with another code than CODE without a word on
# either stream is taken for such a start and tried again, twice at most
# (every program run here says something when it fails). Its output reaches
# the caller's streams after the run.
wine_run() {
  expected=0
  if [ "$1" = -e ]; then
    expected=$2
    shift 2
  fi
  out_file=$(mktemp) err_file=$(mktemp)
  attempt=0
  while :; do
    rc=0
    wine "$@" >"$out_file" 2>"$err_file" || rc=$?
    if [ "$rc" = "$expected" ] || [ -s "$out_file" ] || [ -s "$err_file" ] ||
       [ "$attempt" -ge 2 ]; then
      break
    fi
    attempt=$((attempt + 1))
    printf 'wine %s: exit code %s without a word, started again\n' "$1" "$rc" >&2
    sleep 1
  done
  cat "$out_file"
  cat "$err_file" >&2
  rm -f "$out_file" "$err_file"
  return "$rc"
}

# A Linux path as Wine shows it: drive Z: is "/".
winpath() {
  printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"
}

# DIR/KVD: an empty database with TVNImport.exe and tvntool.exe beside it,
# as on a practice PC; DIR/inbox for export files. DIR is made anew.
fresh_talvorn_folder() {
  rm -rf "$2"
  mkdir -p "$2/KVD" "$2/inbox"
  cp "$1/TVNImport.exe" "$1/tvntool.exe" "$2/KVD/"
  wine_run "$2/KVD/tvntool.exe" create "$(winpath "$2/KVD")" </dev/null || fail "tvntool create"
  mkdir -p "$2/KVD/EDocuments"
}

set_main_path() {
  wine_run reg add 'HKLM\SOFTWARE\KVD Software Systems\TALVORN' /v MainPath /t REG_SZ \
    /d "$1" /f </dev/null >/dev/null 2>&1 || fail "cannot write MainPath"
}

# The data of value NAME ('' = the unnamed value) of KEY, as `reg query`
# prints it ("    NAME    REG_SZ    DATA"); empty when absent. A query that
# fails is asked twice more a second apart: on a loaded machine Wine's
# reg.exe has been seen to fail once for a value that was there.
reg_value() {
  tries=0
  while :; do
    rc=0
    if [ -z "$2" ]; then
      out=$(wine_run reg query "$1" /ve </dev/null 2>/dev/null) || rc=$?
    else
      out=$(wine_run reg query "$1" /v "$2" </dev/null 2>/dev/null) || rc=$?
    fi
    [ "$rc" != 0 ] || break
    tries=$((tries + 1))
    if [ "$tries" -ge 3 ]; then
      printf 'reg query %s [%s]: exit code %s\n' "$1" "$2" "$rc" >&2
      return 0
    fi
    sleep 1
  done
  printf '%s\n' "$out" | tr -d '\r' | sed -n 's/^ *[^ ].*  *REG_SZ  *//p' | head -1
}

expect_value() {
  got=$(reg_value "$1" "$2")
  if [ "$got" != "$3" ]; then
    printf 'reg query %s:\n' "$1" >&2
    wine reg query "$1" </dev/null >&2 || printf '(reg query exit code %s)\n' "$?" >&2
    fail "$1 [$2]: expected '$3', found '$got'"
  fi
  printf "ok: %s [%s] = %s\n" "$1" "${2:-(default)}" "$3"
}

key_absent() {
  ! wine reg query "$1" </dev/null >/dev/null 2>&1
}

# Copies SAMPLE into DIR/inbox and opens it with `wine start /unix`, the
# way the shell opens a double-clicked file; waits (at most 120 s) for the
# import's final message in DIR/messages.jsonl and checks that the export
# file was deleted.
open_through_shell() {
  file="$2/inbox/$(basename "$1")"
  cp "$1" "$file"
  rm -f "$2/messages.jsonl"
  TVN_MESSAGE_LOG="$2/messages.jsonl" wine_run start /unix "$file" </dev/null \
    || fail "wine start /unix $file"
  i=0
  until grep -q 'patient(s) added to TALVORN' "$2/messages.jsonl" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -le 240 ] || fail "no import message after 120 s: $(cat "$2/messages.jsonl" 2>/dev/null)"
    sleep 0.5
  done
  printf "message log: %s\n" "$(cat "$2/messages.jsonl")"
  # The file is deleted around the message (the run ends soon after it):
  # allow it 10 s.
  i=0
  while [ -e "$file" ] && [ "$i" -lt 20 ]; do
    i=$((i + 1))
    sleep 0.5
  done
  [ ! -e "$file" ] || fail "the export file was not deleted"
}

# The database in DIR holds N patients and verifies.
expect_patients() {
  n=$(wine_run "$1/tvntool.exe" dump "$(winpath "$1")" Patient --csv </dev/null | tr -d '\r' | tail -n +2 | grep -c . || true)
  [ "$n" = "$2" ] || fail "expected $2 patients, found $n"
  v=$(wine_run "$1/tvntool.exe" verify "$(winpath "$1")" </dev/null | tr -d '\r')
  [ "$v" = "ok" ] || fail "tvntool verify: $v"
  echo "ok: $2 patients, database verifies"
}
