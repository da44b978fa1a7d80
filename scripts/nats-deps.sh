#!/usr/bin/env bash
# Builds the NATS C client as a static library from Debian's source package
# `nats.c`, for one build, and skips every step whose result is already there:
#   DIR/include/nats/       the client's headers
#   DIR/lib/libnats_static.a    the client, without the streaming part
#   DIR/../nats-cache/          the downloaded source package (shared by the
#                               native and the Windows build) and its build
#
#   native    with TLS, from Debian's OpenSSL (libssl-dev ships static archives)
#   windows   with the mingw-w64 cross compiler, without TLS (Debian has no
#             mingw OpenSSL, and the tests under wine speak plain NATS)
#
# The source package comes from the machine's own apt sources: their deb
# entries are copied as deb-src entries into a file of their own, as
# scripts/windows-deps.sh does for SQLite.
#
# Exit status: 0 when the library is there; 3 when the source package cannot
# be had from the apt sources (cmake/nats.cmake then takes Debian's shared
# libnats natively, and the Windows build goes without the client); any other
# failure is 1. An unreachable source package is asked for again only after
# six hours (DIR/../nats-cache/unavailable; remove it to ask at once).
#
# Usage: scripts/nats-deps.sh DIR native|windows
set -euo pipefail

[ $# -eq 2 ] || { echo "usage: $0 DIR native|windows" >&2; exit 64; }
case "$2" in native|windows) ;; *) echo "usage: $0 DIR native|windows" >&2; exit 64 ;; esac
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
DIR=$(cd "$1" && pwd)
KIND=$2
CACHE=$(dirname "$DIR")/nats-cache
LIB=$DIR/lib/libnats_static.a

log() { echo "nats-deps: $*" >&2; }

# shellcheck source=scripts/apt-sources.sh
source "$(dirname "$0")/apt-sources.sh"

source_known() {
  apt-cache showsrc nats.c 2>/dev/null | grep -q '^Package: nats.c'
}

# Marks the source package as out of reach, so the other builds of this run
# (and of the next hours) do not ask apt again, and exits 3.
unavailable() {
  log "$1"
  log "no static NATS C client for the $KIND build (see cmake/nats.cmake for what is used instead)"
  date +%s >"$CACHE/unavailable"
  exit 3
}

# Whether an earlier run found the source package out of reach less than
# six hours ago.
known_unavailable() {
  local since
  since=$(cat "$CACHE/unavailable" 2>/dev/null) || return 1
  [ $(( $(date +%s) - since )) -lt 21600 ]
}

# The orig tarball in CACHE, downloaded once. Exits 3 when apt cannot get it.
download_source() {
  mkdir -p "$CACHE"
  ls "$CACHE"/nats.c_*.orig.tar.* >/dev/null 2>&1 && return 0
  if known_unavailable; then
    log "the nats.c source package was out of reach at $(date -d "@$(cat "$CACHE/unavailable")" -u +%H:%M) UTC; no static client for the $KIND build"
    exit 3
  fi
  if ! source_known; then
    [ -f "$SRC_LIST" ] || enable_sources 3
    log "apt-get update"
    as_root apt-get update -q >&2
  fi
  source_known || unavailable "apt knows no source package nats.c"
  log "downloading the nats.c source package"
  # Into a folder of its own first, so an interrupted download is not taken
  # for a finished one by the next run.
  rm -rf "$CACHE/download"
  mkdir -p "$CACHE/download"
  if ! (cd "$CACHE/download" && apt-get source --download-only -q nats.c >"$CACHE/download.log" 2>&1); then
    rm -rf "$CACHE/download"
    unavailable "the nats.c source package cannot be downloaded from this machine's apt sources: $(grep -m1 '^E:' "$CACHE/download.log" || tail -n 1 "$CACHE/download.log")"
  fi
  mv "$CACHE/download"/* "$CACHE/"
  rmdir "$CACHE/download"
}

unpack_source() {
  local src=$CACHE/src tarball
  [ -f "$src/CMakeLists.txt" ] && return 0
  tarball=$(ls "$CACHE"/nats.c_*.orig.tar.* | head -n 1)
  log "unpacking $(basename "$tarball")"
  rm -rf "$src.tmp"
  mkdir -p "$src.tmp"
  tar -xf "$tarball" -C "$src.tmp" --strip-components=1
  mv "$src.tmp" "$src"
}

# cmake options of the client's own build for KIND.
client_options() {
  local common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
    -DNATS_BUILD_STREAMING=OFF -DNATS_BUILD_EXAMPLES=OFF
    -DNATS_BUILD_LIB_SHARED=OFF -DNATS_BUILD_LIB_STATIC=ON
    -DNATS_BUILD_USE_SODIUM=OFF -DCMAKE_INSTALL_PREFIX="$DIR.tmp")
  if [ "$KIND" = native ]; then
    printf '%s\n' "${common[@]}" -DNATS_BUILD_WITH_TLS=ON -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  else
    printf '%s\n' "${common[@]}" -DNATS_BUILD_WITH_TLS=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake"
  fi
}

build_client() {
  local build=$CACHE/build-$KIND opts
  mapfile -t opts < <(client_options)
  log "building the NATS C client for $KIND"
  rm -rf "$build" "$DIR.tmp"
  cmake -S "$CACHE/src" -B "$build" "${opts[@]}" >/dev/null
  cmake --build "$build" -j "${KIV_JOBS:-$(nproc)}" >/dev/null
  cmake --install "$build" >/dev/null
  # Installed into a folder of its own first, so a failed build never leaves
  # a library that the next run takes for finished.
  mkdir -p "$DIR.tmp/lib"
  find "$DIR.tmp" -name 'libnats_static.a' -exec mv {} "$DIR.tmp/lib/libnats_static.a.new" \;
  [ -f "$DIR.tmp/lib/libnats_static.a.new" ] || { log "the build left no libnats_static.a"; exit 1; }
  mv "$DIR.tmp/lib/libnats_static.a.new" "$DIR.tmp/lib/libnats_static.a"
  rm -rf "$DIR" "$build"
  mv "$DIR.tmp" "$DIR"
}

[ -f "$LIB" ] && [ -f "$DIR/include/nats/nats.h" ] && exit 0
download_source
unpack_source
build_client
log "$LIB is ready"
