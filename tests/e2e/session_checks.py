"""What the lifecycle cases of both platforms check about sessions from
outside: the agent list, a listener's registry row, a message that must reach
one session exactly once, and whether a host process has ended."""

import json
import time
from pathlib import Path

from harness import Failure, check, wait_for


def ended(pid):
    """Whether host process `pid` has ended: gone, or a zombie nobody has
    reaped yet."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return True
    return stat[stat.rindex(")") + 2] in "ZX"


def agents(scratch):
    run = scratch.dorv("agents", "--json")
    return {row["id"]: row for row in json.loads(run.stdout or "[]")}


def state_of(scratch, agent):
    row = agents(scratch).get(agent)
    return row["state"] if row else None


def listener_of(scratch, agent, timeout):
    return int(wait_for(lambda: scratch.registered().get(agent), timeout, f"a listener for {agent}"))


def told(api, agent):
    return f'you are the agent \\"{agent}\\"' in api.conversation_text()


def send_and_expect(scratch, session, agent, body, others=(), wait=20, settle=1, describe=lambda: ""):
    """A message from outside to `agent` reaches `session` once within `wait`
    seconds, and none of `others`; `settle` seconds more show a second copy.
    `describe` adds what the session shows to a failure. Returns the seconds
    the message took."""
    sent = scratch.dorv("send", agent, "--from", "tester", body)
    check(sent.returncode == 0 and "sent to" in sent.stderr, f"send to {agent}: {sent.stderr}")
    begun = time.monotonic()
    try:
        wait_for(lambda: session.wakes_with("tester", body) >= 1, wait, f"{body!r} reaching {agent}")
    except Failure:
        raise Failure(f"{body!r} did not reach {agent}; its wakes: {[w[-300:] for w in session.api.wakes()]}"
                      f"{describe()}") from None
    took = time.monotonic() - begun
    time.sleep(settle)
    count = session.wakes_with("tester", body)
    check(count == 1, f"{body!r} reached {agent} {count} times")
    for other in others:
        check(other.wakes_with("tester", body) == 0, f"{body!r} reached another session too")
    return took
