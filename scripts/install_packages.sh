# Sourced by the scripts of this folder: install_packages PKG... installs
# the Debian packages of the list that are not installed yet (apt-get, so
# root), quietly, and returns non-zero when that fails.
install_packages() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  echo "== installing: ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get update -qq </dev/null || return 1
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" </dev/null >/dev/null
}
