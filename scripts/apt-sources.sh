# The deb-src entries that the dependency scripts need for Debian's source
# packages, derived from the machine's own apt sources. Sourced by
# scripts/windows-deps.sh and scripts/nats-deps.sh, which define log().
#
# SRC_LIST       the file the entries go into
# as_root CMD    runs CMD as root (sudo when not root)
# enable_sources CODE
#                writes deb-src twins of the machine's deb entries (deb822
#                and one-line forms) into SRC_LIST; exits CODE when there
#                are none to derive them from

SRC_LIST=/etc/apt/sources.list.d/kiv-deb-src.sources

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

enable_sources() {
  local none_code=$1 tmp
  tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:[[:space:]]*deb[[:space:]]*$/Types: deb-src/' \
      /etc/apt/sources.list.d/debian.sources >"$tmp"
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    # One-line entries become a deb822 stanza each.
    grep '^deb ' /etc/apt/sources.list | while read -r _ uri suite comps; do
      printf '\nTypes: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$comps"
    done >>"$tmp"
  fi
  if ! grep -q 'deb-src' "$tmp"; then
    rm -f "$tmp"
    log "no apt source entries to derive deb-src entries from"
    exit "$none_code"
  fi
  log "enabling source entries in $SRC_LIST"
  as_root install -m 0644 "$tmp" "$SRC_LIST"
  rm -f "$tmp"
}
