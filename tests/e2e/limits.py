"""End-to-end case of the flood limit with the real Claude Code: a session's
listener, started by the plug-in's monitor with KIV_FLOOD_LIMIT set in the
session's environment (as the plug-in's settings set it), holds what one
sender sends past the limit; the flood notice reaches the model once, and
the release the model runs delivers the rest, each message once."""

import json
import subprocess

from fake_api import FakeApi, bash, text
from harness import ARM_MONITOR, CLAUDE, check, event, finish, wait_for

FLOOD_LIMIT = 5
MESSAGES = 12
RELEASE = "dorv release bob --from carol"


def body(i):
    return f"flood-msg-{i}"


def notice_head():
    """The flood notice's opening as the model's conversation shows it (see
    harness.event)."""
    return json.dumps('<EVENT type="flood" from="carol" held="'.replace("<", "&lt;"))[1:-1]


def print_session_with(scratch, api, cwd, agent, **extra):
    env = scratch.env(ANTHROPIC_BASE_URL=api.url, KIV_AGENT=agent, **extra)
    return subprocess.Popen(
        [str(CLAUDE), "-p", "listen", "--allowedTools", "Bash Monitor ToolSearch", "--output-format", "text"],
        env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True)


def case_flood_notice(scratch):
    state = {"released": False, "stopped": False}

    def respond(request):
        turn = sum(1 for m in request.get("messages", []) if m.get("role") == "assistant")
        if turn < len(ARM_MONITOR):
            return ARM_MONITOR[turn]
        seen = json.dumps(request, ensure_ascii=False)
        if state["stopped"]:
            return [text("Bye.")]
        if state["released"] and body(MESSAGES - 1) in seen:
            state["stopped"] = True
            return [bash("dorv stop bob")]
        if not state["released"] and RELEASE in seen:
            state["released"] = True
            return [bash(RELEASE, "release the held messages")]
        return [text("Noted.")]

    api = FakeApi(responder=respond)
    try:
        bob = print_session_with(scratch, api, scratch.project("bob-flood"), "bob",
                                 KIV_FLOOD_LIMIT=str(FLOOD_LIMIT))
        wait_for(lambda: "bob" in scratch.registered(), 60, "bob's listener")
        wait_for(lambda: (scratch.perch("bob") / ".idle-ready").exists(), 30, "bob idle")
        for i in range(MESSAGES):
            sent = scratch.dorv("send", "bob", "--from", "carol", body(i))
            check(sent.returncode == 0, f"send {body(i)}: {sent.stderr}")
        wait_for(lambda: state["released"], 60, "the flood notice to reach the model")
        wait_for(lambda: state["stopped"], 60, "the held messages after the release")
        finish(bob, "bob's session")
        seen = api.conversation_text()
        check(seen.count(notice_head()) == 1, f"the flood notice not seen once: {seen[-3000:]}")
        for i in range(MESSAGES):
            check(seen.count(event("carol", body(i))) == 1, f"{body(i)} not seen once: {seen[-3000:]}")
        check(seen.index(event("carol", body(MESSAGES - 1))) > seen.index(notice_head()),
              "the held messages came before the notice")
    finally:
        api.close()


LIMITS_CASES = {"flood_notice": case_flood_notice}
