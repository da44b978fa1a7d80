#!/usr/bin/env bash
# Runs the end-to-end cases (tests/e2e/e2e.py) inside a private network
# namespace with only the loopback device up, so that neither Claude Code nor
# kiv can reach any address but 127.0.0.1. Exits 0 with a "skipped" line where
# the namespace cannot be made. Needs the pinned Claude Code in
# build/claude-code and the package in build/plugin.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if ! unshare -n true 2>/dev/null; then
  echo "e2e: skipped: unshare -n is not permitted here (the suite needs a private network namespace)"
  exit 0
fi
exec unshare -n -- bash -c 'ip link set lo up && exec python3 "$0" "$@"' "$here/e2e.py" "$@"
