# The lint stage: formatting, clang-tidy and the layer rule. Sourced with ROOT
# set to the repository root (by scripts/dev-lib.sh, whose run_all_tests calls
# run_lint_suite, and by `./dev lint`). Defines functions only.
#
# clang-tidy reads the compile database of build/lint, a configuration with
# clang 16 that is never built: the one compiler whose checks understand our
# C++23 (libstdc++ 12 declares std::expected for clang only when told that
# its concepts are C++20's, as the fuzz build does too).

LINT_DIR=${LINT_DIR:-$ROOT/build/lint}

# The C++ sources under version control, one a line, relative to ROOT.
lint_sources() {
  git -C "$ROOT" ls-files -- '*.cpp' '*.h'
}

# Every file that clang-format would change; nothing printed when all match.
lint_format() {
  local out
  out=$(cd "$ROOT" && lint_sources | xargs clang-format-16 --dry-run 2>&1 | grep 'warning:' || true)
  [ -z "$out" ] && return 0
  echo "$out" | cut -d: -f1 | sort | uniq -c | sed 's/^ */lint: format differences: /' >&2
  return 1
}

# The layers include only downwards: the base (src/base: errors, UTF-8) only
# itself, the platform layer only itself and the base; the tests of either
# may include the test support too.
lint_layers() {
  local bad_base bad_platform
  bad_base=$(cd "$ROOT" && grep -n '^#include "' src/base/* |
    grep -vE '#include "base/[a-z0-9_]+\.h"' |
    grep -vE '^src/base/[a-z0-9_]+_test\.cpp:[0-9]+:#include "test_support\.h"' || true)
  bad_platform=$(cd "$ROOT" && grep -n '^#include "' src/platform/* |
    grep -vE '#include "(platform|base)/[a-z0-9_]+\.h"' |
    grep -vE '^src/platform/[a-z0-9_]+_test\.cpp:[0-9]+:#include "test_support\.h"' || true)
  [ -z "$bad_base$bad_platform" ] && return 0
  [ -n "$bad_base" ] && { echo "lint: the base includes a header above it:" >&2; echo "$bad_base" >&2; }
  [ -n "$bad_platform" ] && {
    echo "lint: the platform layer includes an engine header:" >&2
    echo "$bad_platform" >&2
  }
  return 1
}

# Configured on every run, so that added, removed and renamed sources are in
# the database (cheap once the build folder exists).
lint_compile_database() {
  cmake -S "$ROOT" -B "$LINT_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DKIV_STATIC=OFF \
    -DCMAKE_CXX_FLAGS="-D__cpp_concepts=202002L" >/dev/null
}

# clang-tidy over every translation unit of the compile database, each finding
# an error; prints the findings.
lint_tidy() {
  lint_compile_database || return 1
  local log=$LINT_DIR/clang-tidy.log
  python3 -c 'import json, sys
for e in json.load(open(sys.argv[1])): print(e["file"])' "$LINT_DIR/compile_commands.json" |
    grep -v "/build/" | sort -u |
    xargs -P "${JOBS:-$(nproc)}" -n 4 clang-tidy-16 -p "$LINT_DIR" --quiet \
      --warnings-as-errors='*,-clang-diagnostic-macro-redefined' >"$log" 2>&1
  local rc=$?
  # The announced concepts value redefines a built-in macro on purpose.
  grep -E '(warning|error):' "$log" | grep -v 'clang-diagnostic-macro-redefined' >&2 || true
  return $rc
}

# ./dev lint: every check, all run even when one fails; 1 when any failed.
run_lint() {
  local failed=0
  echo "== lint: clang-format" >&2
  lint_format || failed=1
  echo "== lint: layers" >&2
  lint_layers || failed=1
  echo "== lint: clang-tidy" >&2
  lint_tidy || failed=1
  return $failed
}

# The lint stage as one line of the test summary.
run_lint_suite() {
  if run_lint; then
    SUMMARY+=("lint: 1 passed, 0 failed")
  else
    FAILED_SUITES=$((FAILED_SUITES + 1))
    SUMMARY+=("lint: 0 passed, 1 failed")
  fi
}
