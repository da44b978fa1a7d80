"""The session-lifecycle cases of tests/e2e/lifecycle.py with the real
Windows claude.exe under wine: two sessions in one project one after the
other, /clear and Esc during a tool call, a killed claude.exe, print-mode
sessions started at once. After each, a message from outside reaches the
right session exactly once and `dorv agents` tells the truth.

What the Windows host cannot be driven to do is skipped with its reason
(raise Skip), never failed."""

import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

from winhost import CLAUDE_EXE, Failure, check, until
from fake_api import FakeApi, answer_each_wake, text, tool
from e2e import event
import session_checks as checks
from session_checks import agents, ended, state_of, told

# A woken session's turn under wine (claude.exe, the hooks, the stand-in
# PowerShell) takes far longer than natively.
DELIVERY_WAIT = 90


class Skip(Exception):
    """The host cannot be driven so; the message says why."""


def powershell(command, description="run a command"):
    return tool("PowerShell", command=command, description=description)


ARM_MONITOR = [
    [tool("ToolSearch", query="select:Monitor")],
    [tool("Monitor", description="kiv listener", timeout_ms=300000, command="dorv whoami --listen")],
]


def records(scratch):
    """The home's session records: {file name: (session id, agent id, claude pid)}."""
    found = {}
    for path in (scratch.kiv_home / "sessions").glob("*.json"):
        try:
            data = json.loads(path.read_text())
        except (OSError, ValueError):
            continue
        found[path.name] = (data["session_id"], data["agent_id"], data.get("claude_pid"))
    return found


def claude_processes():
    """Host pids of running interactive claude.exe processes."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            text_ = (entry / "cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "claude.exe" in text_ and "--debug" in text_ and "chroot" not in text_ and "tmux" not in text_:
            found.append(int(entry.name))
    return found


class WinSession:
    """One interactive claude.exe in its own tmux server, answered by its own
    fake API; it is known by the Windows pid of its claude.exe, read from the
session record that appeared after its start."""

    def __init__(self, scratch, project, name, api=None):
        self.scratch = scratch
        self.name = name
        self.api = api or FakeApi(responder=answer_each_wake)
        self.socket = f"kiv-e2e-win-{os.getpid()}-{name}"
        before = set(records(scratch))
        procs_before = set(claude_processes())
        scratch.start_tmux(self.api, project, self.socket)
        first = until(lambda: next(iter(set(records(scratch)) - before), None), 120, f"{name}'s session record")
        self.claude_pid = records(scratch)[first][2]  # Windows pid; /clear gives a new record of it
        self.host_pids = until(lambda: sorted(set(claude_processes()) - procs_before), 30, f"{name}'s claude.exe")

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True,
                              errors="replace").stdout

    def type(self, line):
        self._tmux("send-keys", "-t", "kiv", "-l", line)
        time.sleep(0.5)
        self._tmux("send-keys", "-t", "kiv", "Enter")

    def key(self, name):
        self._tmux("send-keys", "-t", "kiv", name)

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "kiv")

    def record(self):
        """(session id, agent id, Windows pid of claude.exe), or None once gone."""
        # After /clear the process has the old session's record and the new one's.
        mine = [(path, r) for path, r in records(self.scratch).items() if r[2] == self.claude_pid]
        newest = max(mine, default=None, key=lambda pr: self._written(pr[0]))
        return newest[1] if newest else None

    def _written(self, name):
        try:
            return (self.scratch.kiv_home / "sessions" / name).stat().st_mtime_ns
        except OSError:
            return 0

    def agent(self):
        return until(self.record, 30, f"{self.name}'s record")[1]

    def wakes_with(self, sender, body):
        return sum(w.count(event(sender, body)) for w in self.api.wakes())

    def whoami(self):
        sid, _, pid = self.record()
        return self.scratch.dorv("whoami", CLAUDE_CODE_SESSION_ID=sid, CLAUDE_PID=str(pid)).stdout.strip()

    def close(self):
        self._tmux("kill-server")
        self.api.close()


def listener_of(scratch, agent, timeout=120):
    return checks.listener_of(scratch, agent, timeout)


def send_and_expect(scratch, session, agent, body, others=()):
    checks.send_and_expect(scratch, session, agent, body, others, wait=DELIVERY_WAIT, settle=2,
                           describe=lambda: f"\n--- screen:\n{session.screen()}")


def ended_cleanly(scratch, agent):
    """After its session's end: no row, no stop marker, "not listening"."""
    until(lambda: agent not in scratch.registered(), 30, f"{agent}'s registry row gone")
    check(state_of(scratch, agent) == "not listening", f"agents after the end: {agents(scratch)}")
    check(not (scratch.perch(agent) / ".stop").exists(), "the end left a stop marker")


def case_sessions_one_after_another(scratch):
    """Two sessions in one project; the first ends with /exit; the second
    keeps its id (whoami) and is served; a third takes the freed id."""
    project = scratch.project("proj")
    sessions = []
    try:
        first = WinSession(scratch, project, "first")
        sessions.append(first)
        listener_of(scratch, "proj")
        check(first.agent() == "proj", f"the first session is {first.agent()}")
        second = WinSession(scratch, project, "second")
        sessions.append(second)
        listener_of(scratch, "proj-2")
        check(second.agent() == "proj-2", f"the second session is {second.agent()}")
        first.type("/exit")
        ended_cleanly(scratch, "proj")
        send_and_expect(scratch, second, "proj-2", "still there?", others=[first])
        check(told(second.api, "proj-2"), "the second session was not told proj-2")
        who = second.whoami()
        check(who == "proj-2", f"whoami in the second session after the first ended: {who}")
        third = WinSession(scratch, project, "third")
        sessions.append(third)
        listener_of(scratch, "proj")
        check(third.agent() == "proj", f"the third session is {third.agent()}")
        send_and_expect(scratch, third, "proj", "hello third", others=[second])
        states = {a: row["state"] for a, row in agents(scratch).items()}
        check(states == {"proj": "listening, idle", "proj-2": "listening, idle"}, f"agents: {states}")
    finally:
        for s in sessions:
            s.close()


def slow_then_wake(body):
    """A long PowerShell call for a prompt holding "slow"; a short text for
    every other wake."""
    last = json.dumps([m for m in body["messages"] if m.get("role") == "user"][-1])
    if "slow" in last and "tool_result" not in last:
        return [powershell("Start-Sleep -Seconds 60", "work for a while")]
    return answer_each_wake(body)


def case_clear(scratch):
    """/clear keeps the session served under its id."""
    project = scratch.project("life")
    session = WinSession(scratch, project, "life")
    try:
        pid = listener_of(scratch, "life")
        send_and_expect(scratch, session, "life", "before clear")
        session.type("/clear")
        until(lambda: session.record() and session.record()[0] != "", 30, "the record after /clear")
        time.sleep(5)
        check(scratch.registered().get("life") == str(pid), "/clear changed or ended the listener")
        check(state_of(scratch, "life") == "listening, idle", f"agents after /clear: {agents(scratch)}")
        send_and_expect(scratch, session, "life", "after clear")
        check(session.record()[1] == "life", f"after /clear the session is {session.record()}")
        check(session.whoami() == "life", f"whoami after /clear: {session.whoami()}")
    finally:
        session.close()


def case_escape(scratch):
    """Esc during a tool call makes the agent idle again within seconds, and
    a message then reaches it."""
    project = scratch.project("esc")
    session = WinSession(scratch, project, "esc", FakeApi(responder=slow_then_wake))
    perch = scratch.perch("esc")
    try:
        listener_of(scratch, "esc")
        sleeps = len([c for c in scratch.prefix.calls() if c["command"].startswith("Start-Sleep")])
        session.type("slow, please")
        until(lambda: len([c for c in scratch.prefix.calls() if c["command"].startswith("Start-Sleep")]) > sleeps,
              90, "the slow tool call")
        time.sleep(2)
        check(state_of(scratch, "esc") == "listening, busy", f"agents during the tool call: {agents(scratch)}")
        session.key("Escape")
        interrupted = time.monotonic()
        try:
            until(lambda: (perch / ".idle-ready").exists(), 20, "the idle mark after Esc")
        except Failure:
            if "interrupted" not in session.screen().lower():
                raise Skip("Esc sent through tmux did not reach claude.exe's console under wine "
                           "(the tool call was not interrupted)") from None
            raise
        print(f"    idle {time.monotonic() - interrupted:.1f} s after Esc", flush=True)
        check(state_of(scratch, "esc") == "listening, idle", f"agents after Esc: {agents(scratch)}")
        send_and_expect(scratch, session, "esc", "after escape")
    finally:
        session.close()


def case_killed_claude(scratch):
    """A killed claude.exe: its listener ends, the message sent then reaches
    the next session of the project once, under the same id."""
    project = scratch.project("gamma")
    sessions = []
    try:
        first = WinSession(scratch, project, "killed")
        sessions.append(first)
        listener_of(scratch, "gamma")
        for pid in first.host_pids:
            os.kill(pid, signal.SIGKILL)
        # A message written while the killed process still tears down is
        # taken by its pipe and lost with it; "after the kill" is once it has ended.
        until(lambda: all(ended(pid) for pid in first.host_pids), 30, "the killed claude.exe's end")
        sent = scratch.dorv("send", "gamma", "--from", "tester", "after the kill")
        check(sent.returncode == 0, f"send after the kill: {sent.stderr}")
        until(lambda: state_of(scratch, "gamma") == "not listening", 30,
              "gamma not listening once its claude.exe was killed")
        check("gamma" not in scratch.registered(), f"the killed session's row stayed: {scratch.registered()}")
        following = WinSession(scratch, project, "following")
        sessions.append(following)
        agent = following.agent()
        listener_of(scratch, agent)
        check(agent == "gamma", f"the next session in gamma got {agent}")
        until(lambda: following.wakes_with("tester", "after the kill") >= 1, DELIVERY_WAIT,
              "the message sent after the kill reaching the next session")
        time.sleep(2)
        check(following.wakes_with("tester", "after the kill") == 1, "the message arrived more than once")
        check(state_of(scratch, "gamma") == "listening, idle", f"agents: {agents(scratch)}")
    finally:
        for s in sessions:
            s.close()


def case_print_sessions_at_once(scratch):
    """Two print-mode sessions started at once in one project: distinct ids,
    each told its own, and `dorv whoami` in each answers the id it was told.
    The Windows claude.exe 2.1.353 disables the Monitor tool in print mode
    ("Monitor is disabled for this session"), so no listener serves a print
    session here and nothing is delivered to one live."""
    project = scratch.project("twin")
    apis, procs = [], []
    try:
        for _ in range(2):
            apis.append(FakeApi([[powershell("dorv whoami", "who am I")], [text("Done.")]]))
        for api in apis:
            procs.append(subprocess.Popen(
                scratch.argv([str(CLAUDE_EXE), "-p", "who are you", "--allowedTools", "PowerShell",
                              "--output-format", "text"], cwd=project, ANTHROPIC_BASE_URL=api.url),
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                errors="replace", start_new_session=True))
        for proc in procs:
            try:
                out, err = proc.communicate(timeout=240)
            except subprocess.TimeoutExpired:
                raise Failure("a print session did not end") from None
            check(proc.returncode == 0, f"a print session exited {proc.returncode}: {out}{err}")
        named = []
        for api in apis:
            found = re.findall(r'you are the agent \\"([^\\]+)\\"', api.conversation_text())
            check(len(set(found)) == 1, f"a session was told {found}")
            named.append(found[0])
            results = [json.dumps(m) for r in api.main_requests() for m in r.get("messages", [])
                       if "tool_result" in json.dumps(m)]
            check(any(f'"{found[0]}' in r for r in results), f"whoami in the session told {found[0]}: {results[-1:]}")
        check(sorted(named) == ["twin", "twin-2"], f"the sessions were told {named}")
        check(not records(scratch), f"session records left after the ends: {records(scratch)}")
    finally:
        for proc in procs:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
        for api in apis:
            api.close()


# name -> (case, Windows user of the case, folder of the case's files)
LIFECYCLE_CASES = {
    "sessions_one_after_another": (case_sessions_one_after_another, "kiv-life-two", None),
    "clear": (case_clear, "kiv-life-clear", None),
    "escape": (case_escape, "kiv-life-esc", None),
    "killed_claude": (case_killed_claude, "kiv-life-kill", None),
    "print_sessions_at_once": (case_print_sessions_at_once, "kiv-life-twins", None),
}
