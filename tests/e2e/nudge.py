"""End-to-end cases of the nudge between tool calls: which PostToolUse hook
output reaches the model, and kiv's own `dorv hook tool` telling a busy agent
that messages wait, which it then reads with `dorv inbox <id> --take`."""

import json
import os
import sqlite3
import subprocess
import sys
import time
from pathlib import Path

from fake_api import FakeApi, bash, text, tool
from harness import (ARM_MONITOR, CLAUDE, check, event, finish, raw_event,
                     start_tmux_session, wait_for)

HERE = Path(__file__).resolve().parent

# What the probe found with Claude Code 2.1.353, for Bash and the file tools
# alike: a hook's additionalContext, a "block" decision's reason and the
# standard error of an exit 2 reach the model's next request; plain standard
# output and a systemMessage do not (they are for the user's screen).
REACHES_MODEL = {"context": True, "block": True, "exit2": True, "stdout": False, "system_message": False}
# Channels that may share one session (exit 2 and block each change what the
# host does with the others, so they run alone).
PROBE_GROUPS = [["context", "stdout", "system_message"], ["block"], ["exit2"]]
PROBED_TOOLS = ["Write", "Read", "Edit", "Bash"]


def add_settings_hooks(scratch, event, hooks):
    """Adds hooks for `event` to the scratch home's user settings (which
    `claude plugin install` has written already)."""
    path = scratch.home / ".claude" / "settings.json"
    settings = json.loads(path.read_text()) if path.exists() else {}
    settings.setdefault("hooks", {})[event] = [{"matcher": "*", "hooks": hooks}]
    path.write_text(json.dumps(settings))


def remove_settings_hooks(scratch):
    path = scratch.home / ".claude" / "settings.json"
    settings = json.loads(path.read_text())
    settings.pop("hooks", None)
    path.write_text(json.dumps(settings))


def run_print(scratch, api, cwd, prompt="go", tools="Bash Read Write Edit", extra_env=None, timeout=120):
    env = scratch.env(ANTHROPIC_BASE_URL=api.url, **(extra_env or {}))
    run = subprocess.run([str(CLAUDE), "-p", prompt, "--allowedTools", tools], env=env, cwd=cwd,
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
    check(run.returncode == 0, f"claude -p exited {run.returncode}: {run.stdout}{run.stderr}")
    return run


def case_tool_hook_channels(scratch):
    project = scratch.project("probe")
    notes = project / "notes.txt"
    for group in PROBE_GROUPS:
        add_settings_hooks(scratch, "PostToolUse", [
            {"type": "command", "command": f"{sys.executable} {HERE / 'probe_hook.py'} {channel}"}
            for channel in group])
        notes.unlink(missing_ok=True)
        api = FakeApi([[tool("Write", file_path=str(notes), content="alpha\n")],
                       [tool("Read", file_path=str(notes))],
                       [tool("Edit", file_path=str(notes), old_string="alpha", new_string="beta")],
                       [bash("echo probed")],
                       [text("Done.")]])
        try:
            run_print(scratch, api, project)
            requests = api.main_requests()
            check(len(requests) == len(PROBED_TOOLS) + 1, f"{len(requests)} requests for {group}")
            for step, name in enumerate(PROBED_TOOLS):
                # The request after a tool call is the first to carry its result.
                after = json.dumps(requests[step + 1].get("messages", []))
                before = json.dumps(requests[step].get("messages", []))
                for channel in group:
                    mark = f"PROBE-{channel}-{name}"
                    seen = mark in after and mark not in before
                    check(seen == REACHES_MODEL[channel],
                          f"{channel} after {name}: reaches the model {seen}, expected {REACHES_MODEL[channel]}")
        finally:
            api.close()
    remove_settings_hooks(scratch)


NUDGE_HEAD = "new messages wait for you"
URGENT = "stop the refactor\nthe API changed"
URGENT_SHOWN = "urgent, whole text: stop the refactor<br>the API changed"


def as_json_text(s):
    """`s` as it stands inside a JSON string of a request."""
    return json.dumps(s, ensure_ascii=False)[1:-1]


def undelivered(scratch, agent):
    db = scratch.perch(agent) / "spool.db"
    if not db.exists():
        return []
    with sqlite3.connect(db) as conn:
        return [row[0] for row in conn.execute("SELECT body FROM messages WHERE delivered = 0")]


def request_text(api, index):
    return json.dumps(api.main_requests()[index].get("messages", []), ensure_ascii=False)


def send_during_work(scratch, api, working_request):
    """Waits for the request that starts the sleeping tool call, then sends
    two messages while it runs (the agent is busy)."""
    wait_for(lambda: len(api.main_requests()) > working_request, 30, "bob's working turn")
    time.sleep(1)
    for args in (["--from", "carol", "second\nits second line"], ["--from", "lead", "--urgent", URGENT]):
        sent = scratch.dorv("send", "bob", *args)
        check(sent.returncode == 0, f"send while busy: {sent.stderr}")
    check(not (scratch.perch("bob") / ".idle-ready").exists(), "bob was not busy during his turn")
    check(len(undelivered(scratch, "bob")) == 2, f"not held: {undelivered(scratch, 'bob')}")


def start_working_bob(scratch, api, project, extra_env=None):
    """bob in print mode with his own listener: an idle first turn, then a
    message from carol wakes him into the scripted working turn."""
    bob = subprocess.Popen(
        [str(CLAUDE), "-p", "work", "--allowedTools", "Bash Monitor ToolSearch", "--output-format", "text"],
        env=scratch.env(ANTHROPIC_BASE_URL=api.url, KIV_AGENT="bob", **(extra_env or {})),
        cwd=scratch.project(project), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True)
    wait_for(lambda: "bob" in scratch.registered(), 60, "bob's listener")
    wait_for(lambda: (scratch.perch("bob") / ".idle-ready").exists() and len(api.main_requests()) >= 3,
             30, "bob idle after his first turn")
    scratch.dorv("send", "bob", "--from", "carol", "first")
    return bob


def case_nudge_print(scratch):
    api = FakeApi(ARM_MONITOR + [
        [text("Listening.")],
        [bash("sleep 6", "work for a while")],      # 3: the working turn; messages come meanwhile
        [bash("dorv inbox bob --take", "read")],   # 4: answers the nudge
        [bash("echo more work", "work on")],       # 5: another tool call, nothing new
        [text("Worked.")],                         # 6: the turn ends
        [bash("dorv stop bob")],                   # 7: woken by "wrap up"
        [text("Bye.")],
    ])
    try:
        bob = start_working_bob(scratch, api, "bob-nudge")
        send_during_work(scratch, api, 3)
        wait_for(lambda: len(api.main_requests()) >= 7, 60, "the end of bob's working turn")
        after_sleep, after_take, after_echo = (request_text(api, i) for i in (4, 5, 6))
        check("2 " + NUDGE_HEAD in after_sleep, f"no nudge after the tool call: {after_sleep[-1500:]}")
        check(as_json_text('from "carol": second') in after_sleep,
              f"the nudge does not name carol's first line: {after_sleep[-1500:]}")
        check("its second line" not in after_sleep.split(NUDGE_HEAD, 1)[1], "the nudge carried more than a first line")
        check(URGENT_SHOWN in after_sleep, f"the urgent text is not whole in the nudge: {after_sleep[-1500:]}")
        check("dorv inbox 'bob' --take" in after_sleep, "the nudge does not say how to read")
        for taken in (raw_event("carol", "second<br>its second line"),
                      raw_event("lead", "[urgent] stop the refactor<br>the API changed")):
            check(as_json_text(taken) in after_take, f"--take did not hand over {taken}: {after_take[-1500:]}")
        check(after_echo.count(NUDGE_HEAD) == 1, "the messages were announced more than once")
        check(not undelivered(scratch, "bob"), "messages left in the spool after --take")
        time.sleep(2)  # the turn's end: a listener that still had them would deliver now
        scratch.dorv("send", "bob", "--from", "carol", "wrap up")
        finish(bob, "bob's session")
        seen = api.conversation_text()
        check(seen.count(event("carol", "wrap up")) == 1, "wrap up not seen once")
        check(event("carol", "second<br>its second line") not in seen, "second was delivered again at the turn's end")
        check(seen.count(NUDGE_HEAD) == 1, "announced again after the turn")
    finally:
        api.close()


def case_nudge_off(scratch):
    api = FakeApi(ARM_MONITOR + [
        [text("Listening.")],
        [bash("sleep 6", "work for a while")],
        [bash("echo more work", "work on")],
        [text("Worked.")],
        [bash("dorv stop bob")],
        [text("Bye.")],
    ])
    try:
        bob = start_working_bob(scratch, api, "bob-quiet", {"KIV_NUDGE": "0"})
        send_during_work(scratch, api, 3)
        finish(bob, "bob's session")
        seen = api.conversation_text()
        check(NUDGE_HEAD not in seen, "a nudge came while it was off")
        # The hold as ever: both messages come when the turn ends.
        check(seen.count(event("carol", "second<br>its second line")) == 1, f"second not seen once: {seen[-2000:]}")
        check(seen.index(event("carol", "second<br>its second line")) > seen.index("Worked."),
              "second came before the turn ended")
    finally:
        api.close()


def case_nudge_interactive(scratch):
    api = FakeApi([
        [bash("sleep 6", "work for a while")],
        [bash('dorv inbox "$(dorv whoami)" --take', "read")],
        [bash("echo more work", "work on")],
        [text("Done.")],
    ])
    project = scratch.project("nudged")
    socket = f"kiv-e2e-{os.getpid()}-nudge"
    try:
        start_tmux_session(scratch, api, project, socket)
        agent = "nudged"
        wait_for(lambda: scratch.registered().get(agent), 60, f"the monitor's listener under the id {agent}")
        time.sleep(2)  # the prompt is ready
        subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "kiv", "-l", "work"], check=True)
        time.sleep(0.3)
        subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "kiv", "Enter"], check=True)
        wait_for(lambda: len(api.main_requests()) >= 1, 30, "the working turn")
        time.sleep(1)
        sent = scratch.dorv("send", agent, "--from", "carol", "during the sleep")
        check(sent.returncode == 0, f"send: {sent.stderr}")
        wait_for(lambda: len(api.main_requests()) >= 4, 60, "the end of the turn")
        wait_for(lambda: (scratch.perch(agent) / ".idle-ready").exists(), 20, "the Stop hook's idle marker")
        time.sleep(2)
        check("1 new message waits for you" in request_text(api, 1), f"no nudge: {request_text(api, 1)[-1500:]}")
        check(as_json_text(raw_event("carol", "during the sleep")) in request_text(api, 2), "--take handed nothing over")
        seen = api.conversation_text()
        check(seen.count("new message waits for you") == 1, "announced more than once")
        check(event("carol", "during the sleep") not in seen, "delivered again at the turn's end")
        check(len(api.main_requests()) == 4, f"woken again after the turn: {len(api.main_requests())} requests")
        subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "kiv", "/exit", "Enter"], check=True)
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
        api.close()


NUDGE_CASES = {
    "tool_hook_channels": case_tool_hook_channels,
    "nudge_print": case_nudge_print,
    "nudge_off": case_nudge_off,
    "nudge_interactive": case_nudge_interactive,
}
