#!/usr/bin/env bash
# The benchmarks: installs the Debian packages they need when missing, builds
# the optimised bench build in build/bench and runs the benches (see
# bench/README.md for what they measure and how to read their output).
#
#   scripts/bench.sh [xml] [engine] [import]
#
# With no argument all three run, in that order. Sizes (the defaults keep
# each bench within a few minutes; bench/README.md's tables were taken with
# them, the import table with 1000000 as well):
#   TVN_XML_SIZES="1 16 128"        xml_bench document sizes in MB
#   TVN_XML_ACCENTS=1               also run xml_bench --accents (UTF-8
#                                   files) on the sizes of
#                                   TVN_XML_ACCENT_SIZES ("1 16 128")
#   TVN_XML_RUNS=N                  xml_bench --runs N (the README's table:
#                                   6; default 512 / SIZE_MB, at least 8)
#   TVN_ENGINE_SIZES=0,10000,100000 engine_bench: records already held
#   TVN_IMPORT_SIZES=10000,100000   import_bench: patients already held (add
#                                   1000000 for the big run: its databases
#                                   are made once, in about 12 minutes and
#                                   12 GB of disk)
# Other settings:
#   TVN_BENCH_DIR   scratch folder for the benches' files (default: a new
#                   folder below /dev/shm where it is writable, else below
#                   TMPDIR or /tmp; removed at the end)
#   TVN_BENCH_CACHE import_bench's seeded databases, kept between runs
#                   (default build/perf-cache)
#   TVN_JOBS        parallel build jobs (default: the number of cores)
#   TVN_BENCH_CPUS  run each bench under taskset -c on these CPUs (e.g.
#                   0,1: the tables' 2-core figures), children included
#   TVN_IMPORT_CASES import_bench --cases (default: its own list)
# Each bench's output is also written to build/bench/NAME.log, after a line
# naming the machine (CPU model, cores), the date and the commit.
# Needs root only to install packages. Reads no standard input.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
export DEBIAN_FRONTEND=noninteractive
jobs=${TVN_JOBS:-$(nproc)}
build=build/bench

benches=("$@")
[ ${#benches[@]} -eq 0 ] && benches=(xml engine import)
for b in "${benches[@]}"; do
  case "$b" in
    xml | engine | import) ;;
    *) echo "usage: scripts/bench.sh [xml] [engine] [import]" >&2; exit 2 ;;
  esac
done

source scripts/install_packages.sh
packages=(g++ make cmake libcli11-dev libpugixml-dev libxml2-dev libsqlite3-dev liblmdb-dev)
install_packages "${packages[@]}" || exit 1

echo "== configure $build"
mkdir -p build
cmake --preset linux-release -B "$build" -DTVN_BUILD_BENCH=ON -DTVN_BUILD_TESTS=OFF \
  </dev/null >"$build.configure.log" 2>&1 || { cat "$build.configure.log"; exit 1; }
echo "== build"
cmake --build "$build" --target xml_bench engine_bench import_bench tvntool -j"$jobs" \
  </dev/null || exit 1
bin="$PWD/$build/bin"

if [ -n "${TVN_BENCH_DIR:-}" ]; then
  scratch=$TVN_BENCH_DIR
  mkdir -p "$scratch" || exit 1
  made_scratch=0
else
  base=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && base=/dev/shm
  scratch=$(mktemp -d "$base/tvn-bench.XXXXXX") || exit 1
  made_scratch=1
fi
# shellcheck disable=SC2317  # run by the trap
cleanup() { if [ "$made_scratch" -eq 1 ]; then rm -rf "$scratch"; fi; }
trap cleanup EXIT

machine() {
  local cpu commit
  cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo 2>/dev/null | head -1)
  commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
  git diff --quiet HEAD 2>/dev/null || commit="$commit (with changes)"
  local pinned=""
  [ -n "${TVN_BENCH_CPUS:-}" ] && pinned=", run on CPUs $TVN_BENCH_CPUS (taskset)"
  echo "machine: ${cpu:-unknown CPU}, $(nproc) cores$pinned; $(date -u '+%Y-%m-%d %H:%M UTC'); commit $commit;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

status=0
pin=()
[ -n "${TVN_BENCH_CPUS:-}" ] && pin=(taskset -c "$TVN_BENCH_CPUS")
run() {
  local name=$1; shift
  local log="$build/$name.log"
  echo "== $name: $*"
  local start=$SECONDS
  { machine; echo "command: $*"; } | tee "$log"
  if TMPDIR=$scratch "${pin[@]}" "$@" </dev/null 2>&1 | tee -a "$log"; then
    echo "== $name: $((SECONDS - start)) s" | tee -a "$log"
  else
    echo "== $name: FAILED" | tee -a "$log"
    status=1
  fi
}

for b in "${benches[@]}"; do
  case "$b" in
    xml)
      xml_runs=()
      [ -n "${TVN_XML_RUNS:-}" ] && xml_runs=(--runs "$TVN_XML_RUNS")
      # shellcheck disable=SC2086  # the sizes are a list of words
      run xml_bench "$bin/xml_bench" "${xml_runs[@]}" ${TVN_XML_SIZES:-1 16 128}
      if [ -n "${TVN_XML_ACCENTS:-}" ]; then
        # shellcheck disable=SC2086
        run xml_bench_accents "$bin/xml_bench" --accents --encodings utf8 "${xml_runs[@]}" \
          ${TVN_XML_ACCENT_SIZES:-1 16 128}
      fi
      ;;
    engine)
      run engine_bench "$bin/engine_bench" --sizes "${TVN_ENGINE_SIZES:-0,10000,100000}" \
        --dir "$scratch"
      ;;
    import)
      mkdir -p "$scratch/import"
      import_cases=()
      [ -n "${TVN_IMPORT_CASES:-}" ] && import_cases=(--cases "$TVN_IMPORT_CASES")
      run import_bench "$bin/import_bench" --sizes "${TVN_IMPORT_SIZES:-10000,100000}" \
        --cache "${TVN_BENCH_CACHE:-build/perf-cache}" --work "$scratch/import" \
        --tvntool "$bin/tvntool" "${import_cases[@]}"
      ;;
  esac
done
exit "$status"
