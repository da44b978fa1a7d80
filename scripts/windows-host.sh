#!/usr/bin/env bash
# The Windows host of the Windows end-to-end suite: a Debian 13 (trixie)
# chroot with wine 10, made once by debootstrap from this machine's own
# Debian mirror and cached in build/windows-host/trixie, and the pinned
# Windows Claude Code (claude.exe) from npm in build/claude-code-win32.
#
# scripts/windows-host.sh ensure   make whichever of the two is missing
# scripts/windows-host.sh root     print the chroot's folder
# scripts/windows-host.sh claude   print the path of claude.exe
#
# Exits 3 with the reason on stderr where the chroot cannot be made here
# (no debootstrap, chroot not permitted, no mirror found), so that callers
# can report the suite as skipped rather than failed.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
HOST_DIR=$ROOT/build/windows-host/trixie
CLAUDE_DIR=$ROOT/build/claude-code-win32
CLAUDE_WIN_VERSION=${CLAUDE_CODE_VERSION:-2.1.353}
CLAUDE_EXE=$CLAUDE_DIR/node_modules/@anthropic-ai/claude-code-win32-x64/claude.exe
READY=$HOST_DIR/.kiv-host-ready

skip() { echo "windows-host: $*" >&2; exit 3; }

# The URI of the machine's main Debian archive, read from apt's own sources
# (deb822 stanzas or one-line entries), never written down anywhere.
debian_mirror() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uri != "" && uri !~ /security/ && suites !~ /security/ && keyring ~ /debian-archive-keyring/) {
          print uri; found = 1; exit
        }
        types = ""; uri = ""; suites = ""; keyring = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); split($0, u, " "); uri = u[1] }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^Signed-By:/ { keyring = $0 }
      END { if (!found) flush() }
    ' "$f" | head -n 1
  done | head -n 1
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 !~ /security/ && $0 ~ /debian/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' "$f"
  done | head -n 1
}

ensure_root() {
  [ -f "$READY" ] && return 0
  command -v debootstrap >/dev/null || skip "debootstrap is not installed"
  local mirror
  mirror=$(debian_mirror | head -n 1)
  [ -n "$mirror" ] || skip "no Debian mirror found in /etc/apt/sources.list.d"
  rm -rf "$HOST_DIR"
  mkdir -p "$HOST_DIR"
  echo "windows-host: debootstrap trixie into $HOST_DIR" >&2
  debootstrap --variant=minbase trixie "$HOST_DIR" "$mirror" >&2 ||
    { rm -rf "$HOST_DIR"; skip "debootstrap of trixie failed (see above)"; }
  chroot "$HOST_DIR" true 2>/dev/null || { rm -rf "$HOST_DIR"; skip "chroot is not permitted here"; }
  # apt inside the chroot needs /proc and /dev; a private mount namespace
  # keeps those mounts from outliving this step.
  unshare -m -- bash -c '
    set -e
    root=$1
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
    chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine wine64 >&2
    chroot "$root" apt-get clean
  ' _ "$HOST_DIR" || { rm -rf "$HOST_DIR"; echo "windows-host: installing wine in the chroot failed" >&2; exit 1; }
  touch "$READY"
}

ensure_claude() {
  [ -f "$CLAUDE_EXE" ] && [ -f "$CLAUDE_DIR/.kiv-version-$CLAUDE_WIN_VERSION" ] && return 0
  command -v npm >/dev/null || { echo "windows-host: npm is needed for the Windows Claude Code" >&2; exit 1; }
  echo "windows-host: installing the Windows Claude Code $CLAUDE_WIN_VERSION into $CLAUDE_DIR" >&2
  rm -rf "$CLAUDE_DIR"
  mkdir -p "$CLAUDE_DIR"
  # --force: the package's os field says win32; it runs here under wine.
  npm install --prefix "$CLAUDE_DIR" --force --no-save --no-audit --no-fund \
    "@anthropic-ai/claude-code-win32-x64@$CLAUDE_WIN_VERSION" >&2
  [ -f "$CLAUDE_EXE" ] || { echo "windows-host: the package holds no claude.exe" >&2; exit 1; }
  touch "$CLAUDE_DIR/.kiv-version-$CLAUDE_WIN_VERSION"
}

case "${1:-}" in
  ensure) ensure_root; ensure_claude ;;
  root) echo "$HOST_DIR" ;;
  claude) echo "$CLAUDE_EXE" ;;
  *) echo "usage: scripts/windows-host.sh ensure|root|claude" >&2; exit 64 ;;
esac
