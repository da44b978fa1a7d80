"""End-to-end cases of the nudge between tool calls: which PostToolUse hook
output reaches the model, and kiv's own `dorv hook tool` telling a busy agent
that messages wait, which it then reads with `dorv inbox <id> --take`."""

import json
import subprocess
import sys
from pathlib import Path

from fake_api import FakeApi, bash, text, tool
from harness import CLAUDE, check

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


NUDGE_CASES = {
    "tool_hook_channels": case_tool_hook_channels,
}
