#!/bin/sh
# TVNImport.exe carries its resources: the version resource (numbers and
# strings from the project version), the icon group that DefaultIcon's
# "TVNImport.exe,0" names, and the manifest (asInvoker, per-monitor DPI
# aware, common controls 6). They are read back from the built program with
# windres, the same binutils that linked them, and tvntool.exe reports the
# same version.
#   version_resource_test.sh BIN_DIR SCRATCH_DIR VERSION WINDRES
set -eu
. "$(dirname "$0")/wine_test_util.sh"
bin=$1
dir=$2
version=$3
windres=$4

rm -rf "$dir"
mkdir -p "$dir"
"$windres" -i "$bin/TVNImport.exe" -O rc -o "$dir/resources.rc" || fail "windres cannot read TVNImport.exe"
rc="$dir/resources.rc"

numbers=$(printf '%s' "$version" | sed 's/\./, /g')
expect_line() {
  grep -qF -- "$1" "$rc" || fail "not in the resources: $1"
  printf 'ok: %s\n' "$1"
}
expect_line "FILEVERSION $numbers, 0"
expect_line "PRODUCTVERSION $numbers, 0"
expect_line "VALUE \"FileVersion\", \"$version\""
expect_line "VALUE \"ProductVersion\", \"$version\""
expect_line 'VALUE "ProductName", "TVNImport"'
expect_line 'VALUE "OriginalFilename", "TVNImport.exe"'
# Icon index 0 is the icon group with the lowest name: 1, with both sizes.
expect_line '1 14 /* RT_GROUP_ICON */'
expect_line '"\020\020\000\000", 1, 32'
expect_line '"\040\040\000\000", 1, 32'
expect_line '1 24 /* RT_MANIFEST */'
expect_line 'level=""asInvoker""'
expect_line 'PerMonitorV2'
expect_line '>true/pm<'
expect_line 'name=""Microsoft.Windows.Common-Controls"" version=""6.0.0.0""'
expect_line "name=\"\"TVNImport\"\" version=\"\"$version.0\"\""

got=$(wine_run "$bin/tvntool.exe" --version </dev/null | tr -d '\r')
[ "$got" = "tvntool $version" ] || fail "tvntool.exe --version printed '$got'"
printf 'ok: %s\n' "$got"
echo "version_resource_test: passed"
