#!/usr/bin/env bash
# ./dev bench [--quick] [--peers]: builds the optimised native build in
# build/bench, runs every benchmark figure and prints one markdown table,
# also written to build/bench/latest.md and build/bench/latest.json.
#
#   --quick  small counts and short windows, to prove in CI that the bench
#            still works (no thresholds; it fails only when the bench breaks)
#   --peers  adds the Redis rows (pub/sub, redis-cli); installs Debian's redis-server first
#            when it is missing
#   --only LIST  runs only the listed figures ("1,4"), for work on one figure
#
# The driver and every process it starts are listed in
# build/bench/children.pids, and whichever still runs at the end is killed;
# the homes live in a temporary directory that is removed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$ROOT/build/bench
JOBS=$(nproc 2>/dev/null || echo 2)

quick=0
peers=0
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --peers) peers=1 ;;
    --only) [ $# -ge 2 ] || { echo "bench: --only needs a list" >&2; exit 64; }
            only=$2; shift ;;
    *) echo "bench: unknown option '$1' (use --quick, --peers, --only LIST)" >&2; exit 64 ;;
  esac
  shift
done

if [ "$(uname -s)" != Linux ]; then
  echo "bench: the benchmark reads /proc and runs on Linux only" >&2
  exit 1
fi

install_redis() {
  [ -x /usr/bin/redis-server ] && return 0
  echo "bench: installing Debian's redis-server for --peers" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends redis-server >&2
  # The package may start its system-wide server; the bench runs its own on
  # a port of its choosing, so that one is stopped again.
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet redis-server 2>/dev/null; then
    $sudo systemctl stop redis-server >&2 || true
  elif command -v service >/dev/null 2>&1; then
    $sudo service redis-server stop >/dev/null 2>&1 || true
  fi
}
if [ "$peers" -eq 1 ]; then install_redis; fi

if [ ! -f "$BUILD/build.ninja" ]; then
  # SQLite compiled from the amalgamation, as the native build does
  # (scripts/dev-lib.sh); Debian's library when it cannot be made.
  sqlite_option=()
  if "$ROOT/scripts/windows-deps.sh" "$ROOT/build/deps/windows" >&2 &&
    [ -f "$ROOT/build/deps/windows/sqlite/sqlite3.c" ]; then
    sqlite_option=("-DKIV_SQLITE_SOURCE_DIR=$ROOT/build/deps/windows/sqlite")
  fi
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_BUILD_BENCH=ON \
    "${sqlite_option[@]}" >&2
fi
cmake --build "$BUILD" --target kiv_bench -j "$JOBS" >&2

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kiv-bench.XXXXXX")
pids=$BUILD/children.pids
: >"$pids"

# Kills, by pid, the children of this run that are still alive: only
# processes whose executable is one of the bench's own or redis-server.
cleanup() {
  local pid exe
  while read -r pid; do
    [ -n "$pid" ] && [ -d "/proc/$pid" ] || continue
    exe=$(readlink "/proc/$pid/exe" 2>/dev/null || true)
    case "$exe" in
      "$BUILD"/bin/*|*/redis-server) kill -KILL "$pid" 2>/dev/null || true ;;
    esac
  done <"$pids"
  rm -rf "$scratch"
}
trap cleanup EXIT

args=(--bin "$BUILD/bin" --out "$BUILD" --scratch "$scratch")
[ "$quick" -eq 1 ] && args+=(--quick)
[ "$peers" -eq 1 ] && args+=(--peers)
[ -n "$only" ] && args+=(--only "$only")
limit=1800
[ "$quick" -eq 1 ] && limit=110
timeout --kill-after=10 "$limit" "$BUILD/bin/kiv_bench" "${args[@]}"
