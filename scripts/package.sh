#!/usr/bin/env bash
# Builds the Claude Code marketplace "brovik" holding the plug-in "kiv" from
# the built executables, and an archive of it per platform:
#
#   OUT/brovik/                             the Linux marketplace folder
#   OUT/kiv-VERSION-linux-x86_64.tar.gz     brovik/ with the stripped dorv (and
#                                           dorv-sites where it was built)
#   OUT/kiv-VERSION-windows-x86_64.zip      brovik/ with the stripped dorv.exe
#
# scripts/package.sh [--out DIR] [--as-version VERSION] [--linux-only]
# --as-version (for tests of the hand-off between installed versions) packs
# executables that report VERSION instead of the system's own version; VERSION
# must have as many characters as the system's version.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
OUT=$ROOT/build/plugin
AS_VERSION=""
LINUX_ONLY=0
while [ $# -gt 0 ]; do
  case "$1" in
    --out) OUT=$2; shift 2 ;;
    --as-version) AS_VERSION=$2; shift 2 ;;
    --linux-only) LINUX_ONLY=1; shift ;;
    *) echo "package: unknown argument '$1'" >&2; exit 64 ;;
  esac
done

VERSION=$(sed -n 's/^project(kiv VERSION \([0-9.]*\).*/\1/p' "$ROOT/CMakeLists.txt")
[ -n "$VERSION" ] || { echo "package: no version in CMakeLists.txt" >&2; exit 1; }
PACKED_VERSION=${AS_VERSION:-$VERSION}
NATIVE_DORV=$ROOT/build/native/bin/dorv
# Built only where Debian's libnats was found; dorv hands it what needs a broker.
NATIVE_SITES=$ROOT/build/native/bin/dorv-sites
WINDOWS_DORV=$ROOT/build/windows/bin/dorv.exe

# copy_executable SRC DEST STRIP: a stripped copy, its version text replaced
# when --as-version asks for another one.
copy_executable() {
  local src=$1 dest=$2 strip=$3
  "$strip" -o "$dest" "$src"
  if [ -n "$AS_VERSION" ]; then
    python3 - "$dest" "$VERSION" "$AS_VERSION" <<'PY'
import sys
path, old, new = sys.argv[1], sys.argv[2].encode(), sys.argv[3].encode()
if len(old) != len(new):
    sys.exit(f"package: --as-version needs {len(old)} characters")
data = open(path, "rb").read()
if data.count(old) == 0:
    sys.exit("package: the executable holds no version text")
open(path, "wb").write(data.replace(old, new))
PY
  fi
  chmod 755 "$dest"
}

# stage DIR EXECUTABLE NAME STRIP [BIN FILES...]: the marketplace in DIR/brovik.
stage() {
  local dir=$1 exe=$2 name=$3 strip=$4; shift 4
  local market=$dir/brovik plugin=$dir/brovik/plugins/kiv
  rm -rf "$market"
  mkdir -p "$market/.claude-plugin" "$plugin/.claude-plugin" "$plugin/bin"
  sed "s/@VERSION@/$PACKED_VERSION/" "$ROOT/plugin/marketplace.json.in" \
    >"$market/.claude-plugin/marketplace.json"
  sed "s/@VERSION@/$PACKED_VERSION/" "$ROOT/plugin/.claude-plugin/plugin.json.in" \
    >"$plugin/.claude-plugin/plugin.json"
  cp "$ROOT/plugin/.claude-plugin/icon.png" "$plugin/.claude-plugin/"
  cp -r "$ROOT/plugin/hooks" "$ROOT/plugin/monitors" "$ROOT/plugin/skills" \
    "$ROOT/plugin/commands" "$ROOT/plugin/README.md" "$ROOT/plugin/LICENSE" "$plugin/"
  cp "$ROOT/plugin/LICENSE" "$market/"
  # Hooks are started without a shell: on Windows they name dorv.exe itself.
  # The monitor line runs in a shell (PowerShell, cmd or Git Bash on Windows,
  # sh on Linux) and names only "dorv", which each finds along the PATH in the
  # plug-in's bin (bin\dorv.cmd, bin/dorv), so it is the same on both.
  if [ "$name" != dorv ]; then
    sed -i "s|{CLAUDE_PLUGIN_ROOT}/dorv\([\\\"]\)|{CLAUDE_PLUGIN_ROOT}/$name\1|g" "$plugin/hooks/hooks.json"
  fi
  local f
  for f in "$@"; do cp "$ROOT/plugin/bin/$f" "$plugin/bin/$f"; done
  copy_executable "$exe" "$plugin/$name" "$strip"
}

[ -x "$NATIVE_DORV" ] || { echo "package: $NATIVE_DORV is not built (./dev build)" >&2; exit 1; }
mkdir -p "$OUT"
stage "$OUT" "$NATIVE_DORV" dorv strip dorv
if [ -x "$NATIVE_SITES" ]; then
  copy_executable "$NATIVE_SITES" "$OUT/brovik/plugins/kiv/dorv-sites" strip
else
  echo "package: no $NATIVE_SITES (no libnats-dev): the package cannot reach other sites" >&2
fi
tar -C "$OUT" -czf "$OUT/kiv-$PACKED_VERSION-linux-x86_64.tar.gz" brovik
echo "package: $OUT/brovik, $OUT/kiv-$PACKED_VERSION-linux-x86_64.tar.gz" >&2

if [ "$LINUX_ONLY" -eq 0 ]; then
  [ -f "$WINDOWS_DORV" ] || { echo "package: $WINDOWS_DORV is not built (./dev build)" >&2; exit 1; }
  stage "$OUT/windows" "$WINDOWS_DORV" dorv.exe x86_64-w64-mingw32-strip dorv dorv.cmd
  zip_file=$OUT/kiv-$PACKED_VERSION-windows-x86_64.zip
  rm -f "$zip_file"
  (cd "$OUT/windows" && python3 -m zipfile -c "$zip_file" brovik)
  echo "package: $zip_file" >&2
fi

CLAUDE=$ROOT/build/claude-code/node_modules/.bin/claude
# Claude Code runs only in a private network namespace (loopback alone), so
# that the check cannot reach anything off the machine.
if [ -x "$CLAUDE" ] && ! unshare -n true 2>/dev/null; then
  echo "package: claude plugin validate skipped: unshare -n is not permitted here" >&2
elif [ -x "$CLAUDE" ]; then
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
  targets=("$OUT/brovik" "$OUT/brovik/plugins/kiv")
  [ "$LINUX_ONLY" -eq 1 ] || targets+=("$OUT/windows/brovik" "$OUT/windows/brovik/plugins/kiv")
  for target in "${targets[@]}"; do
    HOME=$scratch CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 \
      DISABLE_AUTOUPDATER=1 unshare -n -- "$CLAUDE" plugin validate --strict "$target" \
      >"$scratch/validate.log" 2>&1 ||
      { cat "$scratch/validate.log" >&2; echo "package: validate --strict failed on $target" >&2; exit 1; }
  done
  echo "package: claude plugin validate --strict passed" >&2
fi
