#!/bin/sh
# Drive letters of the crash scenario under Wine (see crash_test.cpp): the
# registry is one per Wine prefix, so parallel runs cannot each have a
# MainPath of their own; each gets a drive letter (TALVORNREMOTEDRIVE)
# instead, whose folder KVD is its database.
#   start DIR LETTER...: map each letter to DIR/<letter> in $WINEPREFIX
#                        (a letter the prefix maps elsewhere is left alone);
#   stop DIR LETTER...:  remove those mappings again.
set -eu
: "${WINEPREFIX:?WINEPREFIX must name the prefix folder}"
action=${1:-}
dir=${2:-}
[ -n "$dir" ] || { echo "usage: wine_drives.sh start|stop DIR LETTER..." >&2; exit 2; }
shift 2
devices="$WINEPREFIX/dosdevices"
mkdir -p "$devices"
for letter in "$@"; do
  link="$devices/$letter:"
  case "$action" in
    start)
      mkdir -p "$dir/$letter"
      if [ -e "$link" ] || [ -L "$link" ]; then
        [ "$(readlink "$link")" = "$dir/$letter" ] || { echo "$letter: in use, left alone"; continue; }
      fi
      ln -sfn "$dir/$letter" "$link"
      ;;
    stop)
      if [ -L "$link" ] && [ "$(readlink "$link")" = "$dir/$letter" ]; then rm -f "$link"; fi
      ;;
    *)
      echo "usage: wine_drives.sh start|stop DIR LETTER..." >&2
      exit 2
      ;;
  esac
done
echo "wine drives $action: $*"
