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
# failure is 1.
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
SRC_LIST=/etc/apt/sources.list.d/kiv-deb-src.sources
LIB=$DIR/lib/libnats_static.a

log() { echo "nats-deps: $*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

source_known() {
  apt-cache showsrc nats.c 2>/dev/null | grep -q '^Package: nats.c'
}

# Adds deb-src twins of the machine's deb entries (deb822 and one-line forms).
enable_sources() {
  local tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' \
      /etc/apt/sources.list.d/debian.sources >"$tmp"
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | while read -r _ uri suite comps; do
      printf '\nTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$comps"
    done >>"$tmp"
  fi
  if ! grep -q 'deb-src' "$tmp"; then
    rm -f "$tmp"
    log "no apt source entries to derive deb-src entries from"
    exit 3
  fi
  log "enabling source entries in $SRC_LIST"
  as_root install -m 0644 "$tmp" "$SRC_LIST"
  rm -f "$tmp"
}

# The orig tarball in CACHE, downloaded once. Exits 3 when apt cannot get it.
download_source() {
  mkdir -p "$CACHE"
  ls "$CACHE"/nats.c_*.orig.tar.* >/dev/null 2>&1 && return 0
  if ! source_known; then
    [ -f "$SRC_LIST" ] || enable_sources
    log "apt-get update"
    as_root apt-get update -q >&2
  fi
  source_known || { log "apt knows no source package nats.c"; exit 3; }
  log "downloading the nats.c source package"
  # Into a folder of its own first, so an interrupted download is not taken
  # for a finished one by the next run.
  rm -rf "$CACHE/download"
  mkdir -p "$CACHE/download"
  if ! (cd "$CACHE/download" && apt-get source --download-only -q nats.c >&2); then
    rm -rf "$CACHE/download"
    log "the nats.c source package cannot be downloaded from this machine's apt sources"
    exit 3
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
