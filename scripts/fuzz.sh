#!/usr/bin/env bash
# Builds the fuzz targets (build/fuzz, clang 16 with ASan and UBSan) and runs
# each of them for SECONDS (default 60), as many at once as there are
# processors; then prints the inputs each executed and whether one broke it.
#   scripts/fuzz.sh [SECONDS]
# Exit status 1 when a target failed or did not build.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
source "$ROOT/scripts/dev-lib.sh"
source "$ROOT/scripts/fuzz-suite.sh"

seconds=${1:-60}
case "$seconds" in
  '' | *[!0-9]*) echo "usage: $0 [SECONDS]" >&2; exit 64 ;;
esac
ensure_packages
build_fuzz
run_fuzz_targets "$seconds"
[ "$FUZZ_FAILED" -eq 0 ]
