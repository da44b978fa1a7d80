#!/usr/bin/env bash
# Runs a Windows executable under wine and passes its exit status through:
#   scripts/wine-run.sh build/windows/bin/kiv_tests.exe [args...]
# The wine prefix is build/windows/wineprefix of this repository; it is made
# on first use (about 15 s), once even when several runs start together.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 PROGRAM.exe [ARGS...]" >&2; exit 64; }

ROOT=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=$ROOT/build/windows/wineprefix
export WINEDEBUG=-all
# No Mono or Gecko installers, and no windows: tests run headless.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

READY=$WINEPREFIX/.kiv-prefix-ready

# With wine's default crash debugger attached, a crashed program sometimes
# ends with status 0; without one it always ends with a failure status.
init_prefix() {
  [ -f "$READY" ] && return 0
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$READY" ]; then
      echo "wine-run: initialising $WINEPREFIX" >&2
      wineboot -i >/dev/null 2>&1
      wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
        /v Debugger /d "" /f >/dev/null 2>&1
      wineserver -w
      touch "$READY"
    fi
  ) 9>"$(dirname "$WINEPREFIX")/.wineprefix.lock"
}

init_prefix
rc=0
wine "$@" || rc=$?
exit "$rc"
