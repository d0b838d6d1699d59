#!/usr/bin/env bash
# The tests: installs the Debian packages that are missing, builds the
# presets linux, linux-asan and windows, and runs the three suites (the
# Windows one under Wine, in a Wine prefix inside build/windows), then the
# fuzz targets and the demo. Every suite
# runs even when an earlier one failed; the exit status is non-zero when any
# build or test failed.
#
# TVN_TEST_PRESETS="windows" runs only the named presets (default: all three);
# TVN_JOBS sets the parallel jobs (default: the number of cores);
# TVN_SKIP_FUZZ=1 leaves out the fuzz runs (scripts/fuzz.sh), TVN_SKIP_DEMO=1
# the demo (scripts/demo.sh).
# Needs root only to install packages. Reads no standard input, needs no
# display (message boxes go to TVN_MESSAGE_LOG in the tests).
set -uo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive
jobs=${TVN_JOBS:-$(nproc)}

source scripts/install_packages.sh
packages=(g++ make cmake libcli11-dev libgtest-dev googletest g++-mingw-w64-x86-64 wine64 wine nsis
          clang-14 libclang-rt-14-dev)
install_packages "${packages[@]}" || exit 1

# The Windows suite's Wine prefix and server (the CTest fixture starts and
# stops the server; this makes sure none outlives the script).
export WINEPREFIX="$PWD/build/windows/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT

passed=0
failed=0
status=0
summary=()

suite() {
  local preset=$1 log="build/ctest-$1.log"
  local start=$SECONDS
  echo "== $preset: configure"
  if ! cmake --preset "$preset" </dev/null >"build/configure-$preset.log" 2>&1; then
    cat "build/configure-$preset.log"
    summary+=("$preset: configure FAILED")
    failed=$((failed + 1)); status=1; return
  fi
  echo "== $preset: build"
  # Keep going past a failed target, so that the rest is built and tested.
  local keep=()
  [ -f "build/$preset/Makefile" ] && keep=(-- -k)
  local built=1
  if ! cmake --build --preset "$preset" -j"$jobs" "${keep[@]}" </dev/null; then
    built=0
    summary+=("$preset: build FAILED")
    failed=$((failed + 1)); status=1
  fi
  echo "== $preset: tests"
  ctest --preset "$preset" -j"$jobs" </dev/null 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  # "100% tests passed, 0 tests failed out of 12"
  local line p=0 f=0 n=0
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    n=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
    p=$((n - f))
  fi
  passed=$((passed + p)); failed=$((failed + f))
  if [ "$built" -eq 0 ]; then
    summary+=("$preset: tests of what was built: $p passed, $f failed of $n")
  elif [ "$rc" -ne 0 ] || [ "$n" -eq 0 ]; then
    status=1
    [ "$f" -eq 0 ] && failed=$((failed + 1))
    summary+=("$preset: FAILED ($p passed, $f failed of $n; ctest status $rc)")
    # The failed GoogleTest cases by name, with the line of each failed
    # check and the first lines of what it said (cut to 240 characters), so
    # that the summary alone says what to look at.
    local failure
    while IFS= read -r failure; do
      summary+=("  $failure")
    done < <(awk '/^\[  FAILED  \] [A-Za-z_0-9\/.]+ \(/ { print; next }
                  /^[^ ]+:[0-9]+: Failure/ { print; said = 4; next }
                  said > 0 { print "  " substr($0, 1, 240); said-- }' "$log" | head -40)
  else
    summary+=("$preset: $p passed of $n ($((SECONDS - start)) s)")
  fi
}

mkdir -p build
for preset in ${TVN_TEST_PRESETS:-linux linux-asan windows}; do
  suite "$preset"
done

# The fuzz targets (clang, sanitizers): 60 s of XML loading, 120 s of
# damaged database files. TVN_SKIP_FUZZ=1 leaves them out.
if [ -z "${TVN_SKIP_FUZZ:-}" ]; then
  if bash scripts/fuzz.sh; then
    summary+=("fuzz: xml_fuzz and isam_fuzz passed")
    passed=$((passed + 2))
  else
    summary+=("fuzz: FAILED (inputs in build/fuzz/artifacts)")
    failed=$((failed + 1)); status=1
  fi
fi

# The demo (the main job of the README): a real import into a fresh
# database, checked step by step. TVN_SKIP_DEMO=1 leaves it out.
if [ -z "${TVN_SKIP_DEMO:-}" ]; then
  echo "== demo"
  if bash scripts/demo.sh </dev/null >build/demo.log 2>&1; then
    summary+=("demo: passed")
    passed=$((passed + 1))
  else
    tail -40 build/demo.log
    summary+=("demo: FAILED (build/demo.log)")
    failed=$((failed + 1)); status=1
  fi
fi

echo "== summary (CTest entries: one per test executable)"
printf '  %s\n' "${summary[@]}"
echo "tests: $passed passed, $failed failed"
exit "$status"
