#!/bin/sh
# Opening an export file through the shell imports it (Wine): the program
# lies in the TALVORN folder (MainPath), a run without argument registers
# the file type, and `wine start /unix FILE.zlv` (ShellExecute, as a double
# click in Explorer) follows HKCR\.zlv to the program identifier's
# shell\open\command. The message log shows the count, the export file is
# gone and the patients are in the database.
#   association_test.sh BIN_DIR SCRATCH_DIR SAMPLE.zlv
set -eu
. "$(dirname "$0")/wine_test_util.sh"
bin=$1
dir=$2
sample=$3

fresh_talvorn_folder "$bin" "$dir"
set_main_path "$(winpath "$dir/KVD")\\"

echo "== registration run"
rc=0
TVN_MESSAGE_LOG="$dir/messages.jsonl" wine_run -e 33 "$dir/KVD/TVNImport.exe" </dev/null || rc=$?
[ "$rc" = 33 ] || fail "the registration run exited $rc, not 33"
[ ! -s "$dir/messages.jsonl" ] || fail "the registration showed messages: $(cat "$dir/messages.jsonl")"

command="\"$(winpath "$dir/KVD")\\TVNImport.exe\" \"%1\""
icon="$(winpath "$dir/KVD")\\TVNImport.exe,0"
expect_value 'HKCR\.zlv' '' 'TVNImport.Wendelfarix'
expect_value 'HKCR\TVNImport.Wendelfarix\shell\open\command' '' "$command"
expect_value 'HKCR\TVNImport.Wendelfarix\DefaultIcon' '' "$icon"
expect_value 'HKCU\Software\Classes\TVNImport.Wendelfarix\shell\open\command' '' "$command"
expect_value 'HKCU\Software\Classes\TVNImport.Wendelfarix\DefaultIcon' '' "$icon"

echo "== open the export file through its association"
open_through_shell "$sample" "$dir"
expect_patients "$dir/KVD" 3
echo "association_test: passed"
