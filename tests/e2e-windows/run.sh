#!/usr/bin/env bash
# Runs the Windows end-to-end cases (tests/e2e-windows/e2e_windows.py): the
# real Windows claude.exe and the Windows package of kiv under wine 10 in the
# Debian 13 chroot of scripts/windows-host.sh, inside private mount and
# network namespaces with only the loopback device up, so that nothing can
# reach any address but 127.0.0.1. The chroot gets proc, /dev, a tmpfs /tmp
# and the work tree bound at its own path; its ReadConsoleInputExW export is
# renamed first (rename_export.py) and the stand-in powershell.exe is built
# (powershell_standin.cpp). Exits 0 with an "e2e-windows: skipped: ..." line
# where the namespaces or the chroot cannot be had. Needs the Windows package
# in build/plugin/windows and `scripts/windows-host.sh ensure` done.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$here/../.." && pwd)
HOST=$("$ROOT/scripts/windows-host.sh" root)
skip() { echo "e2e-windows: skipped: $*"; exit 0; }

[ -f "$HOST/.kiv-host-ready" ] || skip "the Debian 13 chroot is not made (scripts/windows-host.sh ensure)"
unshare -mn true 2>/dev/null || skip "unshare -mn is not permitted here (the suite needs private mount and network namespaces)"
chroot "$HOST" true 2>/dev/null || skip "chroot is not permitted here"

python3 "$here/rename_export.py" "$HOST" >&2
mkdir -p "$ROOT/build/e2e-windows"
standin=$ROOT/build/e2e-windows/powershell.exe
if [ ! -f "$standin" ] || [ "$here/powershell_standin.cpp" -nt "$standin" ]; then
  x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -municode -static -o "$standin" "$here/powershell_standin.cpp"
fi

# The cases' homes, projects and wine prefix live outside the work tree (a
# project inside it would be taken for the work tree's own git project), in a
# folder bound into the chroot at its own path too.
work=$(mktemp -d /tmp/kiv-e2e-windows.XXXXXX)
trap 'rm -rf "$work"' EXIT
rc=0
KIV_E2E_WINDOWS_WORK=$work unshare -mn -- bash -c '
  set -e
  host=$1 root=$2 work=$3; shift 3
  ip link set lo up
  mount --make-rprivate /
  mount -t proc proc "$host/proc"
  mount --rbind /dev "$host/dev"
  mount -t tmpfs tmpfs "$host/tmp"
  mkdir -p "$host$root" "$host$work"
  mount --bind "$root" "$host$root"
  mount --bind "$work" "$host$work"
  # A bound on the whole run, so that a hung wine program cannot hang ./dev test.
  exec timeout -k 10 1800 python3 "${KIV_E2E_SCRIPT:-$1}" "${@:2}"
' _ "$HOST" "$ROOT" "$work" "$here/e2e_windows.py" "$@" || rc=$?
exit "$rc"
