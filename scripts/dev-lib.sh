# Functions behind ./dev. Sourced with ROOT set to the repository root.

JOBS=${KIV_JOBS:-$(nproc 2>/dev/null || echo 2)}
WERROR=${KIV_WERROR:-OFF}
[ "${CI:-}" = "true" ] && WERROR=ON

PACKAGES=(
  cmake ninja-build g++ pkg-config
  libsqlite3-dev sqlite3 nlohmann-json3-dev libcli11-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  g++-mingw-w64-x86-64-posix wine wine64 tcl dpkg-dev xz-utils
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  nats-server libnats-dev libssl-dev nftables strace
)

ensure_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "dev: installing ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2
}

# configure_and_build DIR [cmake options...]
configure_and_build() {
  local dir=$1; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja -DKIV_WERROR=$WERROR "$@" >&2
  fi
  cmake --build "$dir" -j "$JOBS" >&2
}

# prepare_nats native|windows : the static NATS C client of scripts/nats-deps.sh
# in build/deps/nats-KIND. Where Debian's source package cannot be had (exit
# 3), cmake/nats.cmake takes the shared libnats natively and the Windows build
# goes without a client.
prepare_nats() {
  local rc=0
  "$ROOT/scripts/nats-deps.sh" "$ROOT/build/deps/nats-$1" "$1" >&2 || rc=$?
  [ "$rc" -eq 0 ] || [ "$rc" -eq 3 ] || return "$rc"
}

# The option that makes a native build compile SQLite from the amalgamation
# of Debian's source package (the one the Windows build compiles, made by
# scripts/windows-deps.sh), without the extensions kiv does not use; nothing,
# and Debian's library, when the amalgamation cannot be made.
sqlite_source_option() {
  "$ROOT/scripts/windows-deps.sh" "$ROOT/build/deps/windows" >&2 || return 0
  [ -f "$ROOT/build/deps/windows/sqlite/sqlite3.c" ] &&
    echo "-DKIV_SQLITE_SOURCE_DIR=$ROOT/build/deps/windows/sqlite"
}

build_native() {
  prepare_nats native
  # shellcheck disable=SC2046  # one option or none
  configure_and_build "$ROOT/build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKIV_NATS_DIR="$ROOT/build/deps/nats-native" $(sqlite_source_option)
}

build_asan() {
  prepare_nats native
  configure_and_build "$ROOT/build/asan" -DCMAKE_BUILD_TYPE=Debug -DKIV_SANITIZE=ON \
    -DKIV_NATS_DIR="$ROOT/build/deps/nats-native"
}

build_tsan() {
  prepare_nats native
  configure_and_build "$ROOT/build/tsan" -DCMAKE_BUILD_TYPE=Debug -DKIV_TSAN=ON \
    -DKIV_NATS_DIR="$ROOT/build/deps/nats-native"
}

build_windows() {
  "$ROOT/scripts/windows-deps.sh" "$ROOT/build/deps/windows" >&2
  prepare_nats windows
  configure_and_build "$ROOT/build/windows" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DKIV_WIN_DEPS_DIR="$ROOT/build/deps/windows" \
    -DKIV_NATS_DIR="$ROOT/build/deps/nats-windows"
}

SUMMARY=()
FAILED_SUITES=0

# show_failed_tests LOGFILE : the own output of each test that failed in a
# GoogleTest log, from its "[ RUN      ]" line to its "[  FAILED  ]" line (its
# first and last 40 lines when longer, each line cut at 400 characters), also
# of a test that was still running when the binary ended, then the list of
# the tests that failed. Exits 1 when the log names no failed test.
show_failed_tests() {
  awk -v keep=40 -v width=400 '
    function cut(line) { return length(line) > width ? substr(line, 1, width) " [...]" : line }
    function show(    i, first) {
      for (i = 1; i <= n && i <= keep; i++) print head[i]
      if (n > 2 * keep) print "    [... " (n - 2 * keep) " lines left out ...]"
      first = n - keep + 1
      if (first <= keep) first = keep + 1
      for (i = first; i <= n; i++) print tail[i % keep]
      print ""
    }
    { sub(/\r$/, "") }  # logs written under wine end their lines with CR LF
    /^\[ RUN      \] / { running = 1; n = 0; name = $4 }
    running { if (++n <= keep) head[n] = cut($0); else tail[n % keep] = cut($0) }
    /^\[       OK \] / { running = 0 }
    /^\[  FAILED  \] / && running { running = 0; show(); sub(/,$/, "", $4); failed[++count] = $4 }
    END {
      if (running) {
        print "(the test binary ended while " name " ran)"; show()
        failed[++count] = name " (did not finish)"
      }
      if (count == 0) exit 1
      print "failed tests:"
      for (i = 1; i <= count; i++) print "  " failed[i]
    }' "$1"
}

# run_gtest_suite NAME LOGFILE COMMAND... : runs one GoogleTest suite, keeps its log
# and records "NAME: N passed, N failed". When it fails, the failing tests' own
# output is shown (the log's end when no test can be named).
run_gtest_suite() {
  local name=$1 log=$2; shift 2
  echo "== $name: $*" >&2
  local rc=0
  "$@" >"$log" 2>&1 || rc=$?
  local passed failed
  # grep finds nothing in a run without failures; that is no error here.
  passed=$( { grep -E '^\[  PASSED  \] [0-9]+ test' "$log" || true; } | awk '{s+=$4} END {print s+0}')
  failed=$( { grep -E '^\[  FAILED  \] [0-9]+ test' "$log" || true; } | awk '{s+=$4} END {print s+0}')
  local ended=""
  if ! grep -qE '^\[==========\] [0-9]+ tests? from .* ran\.' "$log"; then
    # The harness never reported: the process ended some other way. The
    # summary line itself says how, since CI may keep only the output's end.
    rc=${rc:-1}; [ "$rc" -eq 0 ] && rc=1
    failed=$((failed + 1))
    ended=" (ended without its report, exit $rc$(last_running_test "$log")$(sanitizer_error "$log"))"
    echo "$name: the test binary ended without its report (exit $rc)" >&2
  fi
  if [ "$rc" -ne 0 ] || [ "$failed" -ne 0 ]; then
    show_failed_tests "$log" >&2 || tail -n 60 "$log" >&2
    FAILED_SUITES=$((FAILED_SUITES + 1))
    [ "$failed" -eq 0 ] && failed=1
  fi
  SUMMARY+=("$name: $passed passed, $failed failed$ended")
}

# last_running_test LOGFILE : ", while NAME ran" for a GoogleTest log whose last
# started test never ended, else nothing.
last_running_test() {
  awk '{ sub(/\r$/, "") }
    /^\[ RUN      \] / { name = $4 }
    /^\[       OK \] / || /^\[  FAILED  \] / || /^\[  SKIPPED \] / { name = "" }
    END { if (name != "") printf ", while %s ran", name }' "$1"
}

# sanitizer_error LOGFILE : "; " and the first sanitizer error line of a log,
# else nothing.
sanitizer_error() {
  local line
  line=$(grep -m1 -E 'ERROR: [A-Za-z]+Sanitizer|runtime error:|terminate called|Segmentation fault' "$1" | cut -c1-200) || true
  [ -n "$line" ] && printf '; %s' "$line"
  return 0
}

# in_own_network COMMAND... : runs COMMAND in a network namespace of its own
# with only its loopback up, and tells it so (KIV_TEST_OWN_NETWORK=1: the
# site tests then partition sites with nftables). own_network_works says
# whether this machine permits one.
in_own_network() {
  unshare -n env KIV_TEST_OWN_NETWORK=1 sh -c 'ip link set lo up && exec "$@"' sh "$@"
}
own_network_works() { unshare -n sh -c 'ip link set lo up' 2>/dev/null; }

# run_build_suites SUITE DIR WRAPPER... : the test binaries of one build.
run_build_suites() {
  local suite=$1 dir=$2; shift 2
  local logs="$dir/test-logs"
  mkdir -p "$logs"
  local ext=""
  [ "$suite" = windows ] && ext=.exe
  local bin
  for bin in kiv_tests kiv_integration_tests kiv_nats_tests kiv_site_tests dorv-scenarios-tests; do
    [ -x "$dir/bin/$bin$ext" ] || [ -f "$dir/bin/$bin$ext" ] || continue
    local -a own_network=()
    if [ "$bin" = kiv_site_tests ] && [ "$suite" != windows ] && own_network_works; then
      own_network=(in_own_network)
    fi
    run_gtest_suite "$suite/$bin" "$logs/$bin.log" "${own_network[@]}" "$@" "$dir/bin/$bin$ext"
  done
  if [ -f "$dir/bin/dorv-scenarios$ext" ]; then
    run_gtest_suite "$suite/dorv-scenarios" "$logs/dorv-scenarios.log" "$@" \
      "$dir/bin/dorv-scenarios$ext" --gtest_also_run_disabled_tests
  fi
}

run_all_tests() {
  source "$ROOT/scripts/lint-suite.sh"
  run_lint_suite
  build_native
  run_build_suites native "$ROOT/build/native"
  build_asan
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    run_build_suites asan "$ROOT/build/asan"
  if [ -f "$ROOT/scripts/tsan-suite.sh" ]; then
    build_tsan
    source "$ROOT/scripts/tsan-suite.sh"
    run_tsan_suites
  fi
  if [ -f "$ROOT/scripts/fuzz-suite.sh" ]; then
    source "$ROOT/scripts/fuzz-suite.sh"
    run_fuzz_suite
  fi
  build_windows
  run_build_suites windows "$ROOT/build/windows" "$ROOT/scripts/wine-run.sh"
  run_e2e_suite
  run_e2e_windows_suite
  echo
  echo "== summary"
  printf '%s\n' "${SUMMARY[@]}"
  printf '%s\n' "${SUMMARY[@]}" | awk '
    match($0, /[0-9]+ passed, [0-9]+ failed/) {
      split(substr($0, RSTART, RLENGTH), n, " "); p += n[1]; f += n[3]
    }
    END { printf "total: %d passed, %d failed\n", p, f }'
  return $(( FAILED_SUITES > 0 ? 1 : 0 ))
}

# The pinned Claude Code that the plug-in is packaged and tested against,
# installed from npm into build/claude-code (never globally).
CLAUDE_CODE_VERSION=2.1.353
# The end-to-end suite drives interactive sessions in tmux and brings up the
# loopback device of its network namespace with ip. (npm comes with Node.js.)
PACKAGES+=(tmux iproute2)

ensure_claude_code() {
  local dir=$ROOT/build/claude-code
  local bin=$dir/node_modules/.bin/claude
  if [ -x "$bin" ] && "$bin" --version 2>/dev/null | grep -q "^$CLAUDE_CODE_VERSION "; then
    return 0
  fi
  command -v npm >/dev/null || { echo "dev: npm is needed for Claude Code" >&2; return 1; }
  echo "dev: installing Claude Code $CLAUDE_CODE_VERSION into $dir" >&2
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-save --no-audit --no-fund \
    "@anthropic-ai/claude-code@$CLAUDE_CODE_VERSION" >&2
}

# The plug-in with the real Claude Code: packages build/plugin (needs the
# native and the Windows builds) and runs tests/e2e in a private network
# namespace; records "e2e: N passed, N failed" (or the skip) in the summary.
run_e2e_suite() {
  local log=$ROOT/build/e2e.log
  echo "== e2e: tests/e2e/run.sh" >&2
  local rc=0
  { ensure_claude_code && "$ROOT/scripts/package.sh" && "$ROOT/tests/e2e/run.sh"; } >"$log" 2>&1 || rc=$?
  local line
  line=$(grep -E '^e2e: ' "$log" | tail -n 1 || true)
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    tail -n 60 "$log" >&2
    FAILED_SUITES=$((FAILED_SUITES + 1))
    [ -n "$line" ] || line="e2e: 0 passed, 1 failed (see build/e2e.log)"
  fi
  SUMMARY+=("$line")
}

# The Windows plug-in with the real Windows Claude Code under wine 10: the
# Debian 13 chroot and claude.exe of scripts/windows-host.sh (made once, then
# cached in build/), the Windows package of scripts/package.sh, and
# tests/e2e-windows in private mount and network namespaces. Records
# "e2e-windows: N passed, N failed", or "e2e-windows: skipped: REASON" where
# the chroot or the namespaces cannot be had here.
PACKAGES+=(debootstrap)

run_e2e_windows_suite() {
  local log=$ROOT/build/e2e-windows.log
  echo "== e2e-windows: tests/e2e-windows/run.sh" >&2
  mkdir -p "$ROOT/build"
  local rc=0 line=""
  "$ROOT/scripts/windows-host.sh" ensure >"$log" 2>&1 || rc=$?
  if [ "$rc" -eq 3 ]; then
    line="e2e-windows: skipped: $(grep '^windows-host: ' "$log" | tail -n 1 | sed 's/^windows-host: //')"
    SUMMARY+=("$line")
    return 0
  fi
  if [ "$rc" -eq 0 ]; then
    { "$ROOT/scripts/package.sh" && "$ROOT/tests/e2e-windows/run.sh"; } >>"$log" 2>&1 || rc=$?
  fi
  line=$(grep -E '^e2e-windows: ([0-9]+ passed|skipped)' "$log" | tail -n 1 || true)
  if [ "$rc" -ne 0 ] || [ -z "$line" ]; then
    tail -n 60 "$log" >&2
    FAILED_SUITES=$((FAILED_SUITES + 1))
    [ -n "$line" ] || line="e2e-windows: 0 passed, 1 failed (see build/e2e-windows.log)"
  fi
  SUMMARY+=("$line")
}
