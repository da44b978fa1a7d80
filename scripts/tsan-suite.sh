# The tests that run several threads, built with ThreadSanitizer. Sourced by
# scripts/dev-lib.sh after build_tsan has built build/tsan (-DKIV_TSAN=ON);
# defines run_tsan_suites only.
#
# What runs threads: the regression executable (a listener on a background
# thread beside the harness, both scenarios at once), its helpers' tests (the
# run-once flag), and in kiv_tests the interrupt hook, the child-process
# output readers, the file lock, concurrent spool writers, the sockets and
# frames that tests feed from a thread, and stderr lines written from threads.

TSAN_THREAD_SUITES=(
  'PlatformPosixInterrupt.*'
  'PlatformChildProcess.*' 'PlatformPosixChildProcess.*' 'PlatformProcess.*' 'PlatformSpawn.*'
  'PlatformFiles.*' 'SpoolFileTest.*'
  'PlatformPosixSocket.*' 'FramingTest.*' 'ListenerTest.*' 'ListenerPeerUserTest.*'
  'DeliveryTest.*' 'ClaudeAncestor.*'
  'PlatformPosixConsole.*' 'Trace.*' 'PrintEvent.*'
  'AlarmDrain*'
)

run_tsan_suites() {
  local dir=$ROOT/build/tsan logs=$ROOT/build/tsan/test-logs
  mkdir -p "$logs"
  local filter
  filter=$(IFS=:; echo "${TSAN_THREAD_SUITES[*]}")
  # halt_on_error: the first race fails the run, with both threads' stacks.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  run_gtest_suite "tsan/dorv-scenarios" "$logs/dorv-scenarios.log" \
    "$dir/bin/dorv-scenarios" --gtest_also_run_disabled_tests
  if [ -x "$dir/bin/dorv-scenarios-tests" ]; then
    run_gtest_suite "tsan/dorv-scenarios-tests" "$logs/dorv-scenarios-tests.log" \
      "$dir/bin/dorv-scenarios-tests"
  fi
  run_gtest_suite "tsan/kiv_tests" "$logs/kiv_tests.log" \
    "$dir/bin/kiv_tests" --gtest_filter="$filter"
  # The NATS client runs threads of its own beside the test's.
  if [ -x "$dir/bin/kiv_nats_tests" ]; then
    run_gtest_suite "tsan/kiv_nats_tests" "$logs/kiv_nats_tests.log" "$dir/bin/kiv_nats_tests"
  fi
  unset TSAN_OPTIONS
}
