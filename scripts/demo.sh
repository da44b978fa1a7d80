#!/usr/bin/env bash
# The demo: in a fresh home, alice listens, bob sends her a message, an alarm
# fires two seconds later, and alice is stopped. Exits 0 only when all of that
# happened.
set -euo pipefail
DORV=${1:?usage: demo.sh PATH-TO-DORV}

home=$(mktemp -d "${TMPDIR:-/tmp}/kiv-demo-XXXXXX")
export KIV_HOME="$home/kiv"
out="$home/alice.out"
err="$home/alice.err"
alice_pid=""
cleanup() {
  [ -n "$alice_pid" ] && kill "$alice_pid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

say() { printf '\n== %s\n' "$*"; }
fail() { printf '\ndemo FAILED: %s\n' "$*" >&2; exit 1; }

say "KIV_HOME=$KIV_HOME"
say "alice starts listening: dorv poll alice listen"
"$DORV" poll alice listen >"$out" 2>"$err" &
alice_pid=$!
for _ in $(seq 1 100); do
  "$DORV" agents 2>/dev/null | grep -q '^alice  *listening, idle' && break
  sleep 0.05
done
"$DORV" agents | grep '^alice ' || fail "alice did not register"

say "bob sends her a message: dorv send alice --from bob ..."
"$DORV" send alice --from bob "Hello alice, lunch at noon?" 2>&1

say "an alarm two seconds ahead: dorv alarm alice --in 2 ..."
"$DORV" alarm alice --in 2 "Time to reply to bob" 2>&1

for _ in $(seq 1 100); do
  [ "$(grep -c '^<EVENT' "$out" || true)" -ge 2 ] && break
  sleep 0.1
done

say "alice's standard output (what her agent reads)"
cat "$out"
grep -q '^<EVENT type="msg" from="bob">Hello alice, lunch at noon?</EVENT>$' "$out" ||
  fail "the message from bob did not arrive"
grep -q '^<EVENT type="alarm" target-time="[^"]*" current-time="[^"]*">Time to reply to bob</EVENT>$' "$out" ||
  fail "the alarm did not fire"

say "alice is stopped: dorv stop alice"
"$DORV" stop alice 2>&1
code=0
wait "$alice_pid" || code=$?
alice_pid=""

say "alice's standard error (notices)"
cat "$err"
say "alice's exit code: $code"
[ "$code" -eq 0 ] || fail "alice ended with exit code $code"
printf '\ndemo passed\n'
