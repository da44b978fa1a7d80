#!/usr/bin/env bash
# Sites in network namespaces of their own, and a site cut off from the broker
# with nftables inside its namespace, for tests that need a real partition.
#
# Everything runs inside a private network namespace (`unshare -n`), which
# stands for the broker's machine: it holds only its loopback device and the
# veth ends made here, so no packet leaves this machine. Each site is a
# child namespace held open by a `sleep` whose pid names it; its processes
# run with `nsenter -t PID -n`. The broker listens on 10.231.0.1 in the outer
# namespace, and site N has 10.231.0.(N+2) on a veth pair to it.
#
# Source it for the functions, or run it to check that the mechanism works
# here: it starts nats-server, reaches it from a site, cuts the site off,
# heals it, and prints "netns-sites: works"; exit 3 (with the reason) where
# unshare -n, ip, nsenter, nft or nats-server is missing or not permitted.
#
# Functions: site_up N (prints the site's pid), cut_site PID, heal_site PID.

BROKER_IP=10.231.0.1

# site_up N : a new site namespace linked to this one; prints its pid.
site_up() {
  local n=$1 pid
  unshare -n sleep infinity </dev/null >/dev/null 2>&1 &
  pid=$!
  # The child has entered its namespace once its net link differs from ours.
  while [ "$(readlink /proc/$pid/ns/net)" = "$(readlink /proc/self/ns/net)" ]; do sleep 0.02; done
  ip link add "kivb$n" type veth peer name "kivs$n"
  ip link set "kivs$n" netns "$pid"
  ip addr add "$BROKER_IP/32" dev "kivb$n" 2>/dev/null || true
  ip link set "kivb$n" up
  ip route add "10.231.0.$((n + 2))/32" dev "kivb$n"
  nsenter -t "$pid" -n sh -c "ip link set lo up &&
    ip addr add 10.231.0.$((n + 2))/24 dev kivs$n && ip link set kivs$n up &&
    ip route add $BROKER_IP/32 dev kivs$n 2>/dev/null || true"
  echo "$pid"
}

# cut_site PID : drops every packet between the site and the broker, in both
# directions, established connections included (a partition, not a reset).
cut_site() {
  nsenter -t "$1" -n nft -f - <<NFT
table inet kivcut {
  chain out { type filter hook output priority 0; ip daddr $BROKER_IP drop; }
  chain in { type filter hook input priority 0; ip saddr $BROKER_IP drop; }
}
NFT
}

# heal_site PID : undoes cut_site.
heal_site() { nsenter -t "$1" -n nft delete table inet kivcut; }

# The check when run as a program.
check_in_namespace() {
  set -u
  ip link set lo up
  local site port=14333 server rc=0
  site=$(site_up 0)
  nats-server -a "$BROKER_IP" -p "$port" >/dev/null 2>&1 &
  server=$!
  greets() {
    nsenter -t "$site" -n timeout 3 bash -c \
      "exec 3<>/dev/tcp/$BROKER_IP/$port && head -c 4 <&3" 2>/dev/null | grep -q INFO
  }
  local tries=0
  until greets; do
    tries=$((tries + 1))
    [ "$tries" -lt 50 ] || { echo "netns-sites: the site cannot reach the broker"; rc=1; break; }
    sleep 0.1
  done
  if [ "$rc" -eq 0 ]; then
    cut_site "$site"
    if greets; then echo "netns-sites: the cut site still reaches the broker"; rc=1; fi
    heal_site "$site"
    greets || { echo "netns-sites: the healed site does not reach the broker"; rc=1; }
  fi
  kill "$server" "$site" 2>/dev/null
  wait 2>/dev/null
  [ "$rc" -eq 0 ] && echo "netns-sites: works"
  return "$rc"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  if [ "${1:-}" = --inside ]; then
    check_in_namespace
    exit $?
  fi
  for tool in unshare ip nsenter nft nats-server; do
    command -v "$tool" >/dev/null || { echo "netns-sites: skipped: $tool is not installed"; exit 3; }
  done
  unshare -n true 2>/dev/null || { echo "netns-sites: skipped: unshare -n is not permitted here"; exit 3; }
  exec unshare -n bash "$0" --inside
fi
