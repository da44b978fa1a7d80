# The libFuzzer targets of fuzz/: building them and running them for a while.
# Sourced with ROOT set to the repository root (by scripts/dev-lib.sh, whose
# run_all_tests calls run_fuzz_suite, and by scripts/fuzz.sh). Defines
# functions only.
#
# Each target runs on its own working corpus, build/fuzz/corpus/TARGET, which
# grows from run to run, seeded from tests/fuzz_corpus/TARGET (never written).
# An input that breaks a target is kept as build/fuzz/artifacts/TARGET/crash-*.

FUZZ_DIR=${FUZZ_DIR:-$ROOT/build/fuzz}

# The engine with coverage and ASan/UBSan, and one executable per target.
# Only the fuzz targets are built in this folder.
build_fuzz() {
  if [ ! -f "$FUZZ_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$FUZZ_DIR" -G Ninja \
      -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
      -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
      -DKIV_BUILD_FUZZ=ON -DKIV_STATIC=OFF >&2 || return 1
  fi
  cmake --build "$FUZZ_DIR" --target kiv_fuzz_targets -j "${JOBS:-$(nproc)}" >&2
}

fuzz_target_names() {
  local source
  for source in "$ROOT"/fuzz/fuzz_*.cpp; do
    basename "$source" .cpp
  done
}

# libFuzzer options that differ between targets: longest input, dictionary.
fuzz_target_options() {
  local name=$1
  local max_len=4096
  case "$name" in
    fuzz_frame_reader) max_len=65536 ;;
    fuzz_pulse_file | fuzz_info_json | fuzz_plugin_list) max_len=16384 ;;
  esac
  echo "-max_len=$max_len"
  [ -f "$ROOT/fuzz/$name.dict" ] && echo "-dict=$ROOT/fuzz/$name.dict"
  return 0
}

# run_fuzz_target NAME SECONDS : runs one target; its log is
# $FUZZ_DIR/logs/NAME.log and its exit status goes to $FUZZ_DIR/logs/NAME.status
# (0 when no input broke it).
run_fuzz_target() {
  local name=$1 seconds=$2
  local corpus=$FUZZ_DIR/corpus/$name seeds=$ROOT/tests/fuzz_corpus/$name
  local artifacts=$FUZZ_DIR/artifacts/$name
  mkdir -p "$corpus" "$artifacts" "$FUZZ_DIR/logs" "$seeds"
  local options rc=0
  mapfile -t options < <(fuzz_target_options "$name")
  # The targets write scratch files; in memory they do not wait for the disk.
  local scratch=${TMPDIR:-/tmp}
  [ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
  TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$FUZZ_DIR/bin/$name" "${options[@]}" -max_total_time="$seconds" -timeout=30 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    "$corpus" "$seeds" >"$FUZZ_DIR/logs/$name.log" 2>&1 || rc=$?
  echo "$rc" >"$FUZZ_DIR/logs/$name.status"
}

# The number of inputs a finished run executed, from its final statistics.
fuzz_execs() {
  { grep -E '^stat::number_of_executed_units:' "$FUZZ_DIR/logs/$1.log" 2>/dev/null || true; } |
    awk '{n=$2} END {print n}'
}

# run_fuzz_targets SECONDS : every target for SECONDS, as many at once as
# there are processors. Prints one line per target; sets FUZZ_PASSED and
# FUZZ_FAILED.
run_fuzz_targets() {
  local seconds=$1 limit running=0 name
  limit=$(nproc 2>/dev/null || echo 2)
  local names=()
  mapfile -t names < <(fuzz_target_names)
  FUZZ_PASSED=0
  FUZZ_FAILED=0
  for name in "${names[@]}"; do
    rm -f "$FUZZ_DIR/logs/$name.status"
    [ -x "$FUZZ_DIR/bin/$name" ] || continue
    run_fuzz_target "$name" "$seconds" &
    running=$((running + 1))
    if [ "$running" -ge "$limit" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
  for name in "${names[@]}"; do
    local execs artifact rc
    execs=$(fuzz_execs "$name")
    rc=$(cat "$FUZZ_DIR/logs/$name.status" 2>/dev/null || echo missing)
    if [ "$rc" = 0 ]; then
      echo "$name: ${execs:-?} inputs, no failure"
      FUZZ_PASSED=$((FUZZ_PASSED + 1))
    elif [ "$rc" = missing ]; then
      echo "$name: not built or not run"
      FUZZ_FAILED=$((FUZZ_FAILED + 1))
    else
      artifact=$({ grep -oE "$FUZZ_DIR/artifacts/$name/[a-z]+-[0-9a-f]+" \
        "$FUZZ_DIR/logs/$name.log" || true; } | tail -n 1)
      echo "$name: FAILED (exit $rc) after ${execs:-?} inputs; input ${artifact:-not kept};" \
        "log $FUZZ_DIR/logs/$name.log"
      { grep -E 'property failed|ERROR: AddressSanitizer|runtime error|ERROR: libFuzzer' \
        "$FUZZ_DIR/logs/$name.log" || true; } | head -n 3
      FUZZ_FAILED=$((FUZZ_FAILED + 1))
    fi
  done
}

# The fuzz stage of ./dev test: every target briefly (KIV_FUZZ_SECONDS, 20 s
# each by default, all at once), recorded as "fuzz: N passed, M failed".
run_fuzz_suite() {
  local seconds=${KIV_FUZZ_SECONDS:-20}
  echo "== fuzz: every target for ${seconds} s" >&2
  if ! build_fuzz; then
    SUMMARY+=("fuzz: 0 passed, 1 failed (the fuzz targets did not build)")
    FAILED_SUITES=$((FAILED_SUITES + 1))
    return 0
  fi
  local report
  report=$(run_fuzz_targets "$seconds"; echo "counts $FUZZ_PASSED $FUZZ_FAILED")
  { echo "$report" | grep -v '^counts ' || true; } >&2
  local passed failed
  read -r _ passed failed < <(echo "$report" | grep '^counts ')
  SUMMARY+=("fuzz: $passed passed, $failed failed")
  [ "$failed" -ne 0 ] && FAILED_SUITES=$((FAILED_SUITES + 1))
  return 0
}
