#!/usr/bin/env bash
# Prepares what the Windows cross build needs in DIR, and skips every step
# whose result is already there:
#   DIR/include/               nlohmann/json and CLI11, and nothing else, so the
#                              cross compiler never sees the native /usr/include
#   DIR/sqlite/sqlite3.{c,h}   the SQLite amalgamation of Debian's source package
#   DIR/sqlite/libsqlite3.a    that amalgamation compiled with the cross compiler
#   DIR/cache/                 the downloaded source package and its build
#
# The source package comes from the machine's own apt sources: their deb
# entries are copied as deb-src entries into a file of their own.
#
# Usage: scripts/windows-deps.sh DIR
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 64; }
mkdir -p "$1"
DIR=$(cd "$1" && pwd)
CC=${KIV_MINGW_CC:-x86_64-w64-mingw32-gcc-posix}
AR=${KIV_MINGW_AR:-x86_64-w64-mingw32-ar}

log() { echo "windows-deps: $*" >&2; }

# shellcheck source=scripts/apt-sources.sh
source "$(dirname "$0")/apt-sources.sh"

copy_headers() {
  [ -f "$DIR/include/nlohmann/json.hpp" ] && [ -f "$DIR/include/CLI/CLI.hpp" ] && return 0
  log "copying nlohmann/json and CLI11 headers"
  rm -rf "$DIR/include.tmp"
  mkdir -p "$DIR/include.tmp"
  cp -r /usr/include/nlohmann /usr/include/CLI "$DIR/include.tmp/"
  rm -rf "$DIR/include"
  mv "$DIR/include.tmp" "$DIR/include"
}

# Whether apt already knows a source package for sqlite3.
source_known() {
  apt-cache showsrc sqlite3 2>/dev/null | grep -q '^Package: sqlite3'
}

download_source() {
  local cache=$DIR/cache
  mkdir -p "$cache"
  if ! ls "$cache"/sqlite3_*.orig.tar.* >/dev/null 2>&1; then
    if ! source_known; then
      [ -f "$SRC_LIST" ] || enable_sources 1
      log "apt-get update"
      as_root apt-get update -q >&2
    fi
    log "downloading the sqlite3 source package"
    # Into a folder of its own first, so an interrupted download is not
    # taken for a finished one by the next run.
    rm -rf "$cache/download"
    mkdir -p "$cache/download"
    (cd "$cache/download" && apt-get source --download-only -q sqlite3 >&2)
    mv "$cache/download"/* "$cache/"
    rmdir "$cache/download"
  fi
}

make_amalgamation() {
  [ -f "$DIR/sqlite/sqlite3.c" ] && [ -f "$DIR/sqlite/sqlite3.h" ] && return 0
  download_source
  local cache=$DIR/cache tarball
  tarball=$(ls "$cache"/sqlite3_*.orig.tar.* | head -n 1)
  log "unpacking $(basename "$tarball")"
  rm -rf "$cache/src"
  mkdir -p "$cache/src"
  tar -xf "$tarball" -C "$cache/src" --strip-components=1
  mkdir -p "$cache/src/build"
  log "making sqlite3.c"
  (cd "$cache/src/build" && ../configure --disable-tcl >/dev/null && make -s sqlite3.c >/dev/null)
  mkdir -p "$DIR/sqlite"
  cp "$cache/src/build/sqlite3.h" "$DIR/sqlite/sqlite3.h.tmp"
  cp "$cache/src/build/sqlite3.c" "$DIR/sqlite/sqlite3.c.tmp"
  mv "$DIR/sqlite/sqlite3.h.tmp" "$DIR/sqlite/sqlite3.h"
  mv "$DIR/sqlite/sqlite3.c.tmp" "$DIR/sqlite/sqlite3.c"
  rm -rf "$cache/src"
}

# Compiling the amalgamation takes most of a minute, so the library lives here
# and outlives any build folder.
compile_sqlite() {
  local lib=$DIR/sqlite/libsqlite3.a
  [ -f "$lib" ] && [ "$lib" -nt "$DIR/sqlite/sqlite3.c" ] && return 0
  log "compiling sqlite3.c with $CC (about a minute)"
  "$CC" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_OMIT_LOAD_EXTENSION \
    -c "$DIR/sqlite/sqlite3.c" -o "$DIR/sqlite/sqlite3.o.tmp"
  rm -f "$lib.tmp"
  "$AR" rcs "$lib.tmp" "$DIR/sqlite/sqlite3.o.tmp"
  rm -f "$DIR/sqlite/sqlite3.o.tmp"
  mv "$lib.tmp" "$lib"
}

copy_headers
make_amalgamation
compile_sqlite
