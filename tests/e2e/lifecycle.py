"""End-to-end cases of a session's whole life: several sessions in one
project, /compact, /clear, Esc during a tool call, /exit, a killed `claude`,
a second live process on one session id. After each, a message from outside
must reach the right session exactly once, within seconds, and `dorv agents`
must tell the truth."""

import json
import os
import re
import signal
import subprocess
import time

from fake_api import FakeApi, answer_each_wake, bash, text
import session_checks as checks
from harness import (ARM_MONITOR, CLAUDE, check, event, finish, print_session,
                     start_tmux_session, wait_for)
from session_checks import agents, ended, state_of

DELIVERY_WAIT = 20  # seconds for a message to reach a woken session (its model turn included)


class Session:
    """One interactive `claude` in its own tmux server, answered by its own
    fake API (by default a short answer to every wake)."""

    def __init__(self, scratch, project, name, api=None):
        self.scratch = scratch
        self.api = api or FakeApi(responder=answer_each_wake)
        self.socket = f"kiv-e2e-{os.getpid()}-{name}"
        start_tmux_session(scratch, self.api, project, self.socket)
        self.pid = int(wait_for(lambda: self._tmux("display-message", "-p", "#{pane_pid}").strip(), 10,
                                f"{name}'s pane"))

    def _tmux(self, *args):
        return subprocess.run(["tmux", "-L", self.socket, *args], capture_output=True, text=True).stdout

    def type(self, line):
        self._tmux("send-keys", "-t", "kiv", "-l", line)
        time.sleep(0.3)
        self._tmux("send-keys", "-t", "kiv", "Enter")

    def key(self, name):
        self._tmux("send-keys", "-t", "kiv", name)

    def screen(self):
        return self._tmux("capture-pane", "-p", "-t", "kiv")

    def record(self):
        """This process's session record: (session id, agent id)."""
        for path in (self.scratch.kiv_home / "sessions").glob("*.json"):
            try:
                data = json.loads(path.read_text())
            except (OSError, ValueError):
                continue
            if data.get("claude_pid") == self.pid:
                return data["session_id"], data["agent_id"]
        return None

    def agent(self):
        return wait_for(self.record, 30, "the session's record")[1]

    def wakes_with(self, sender, body):
        return sum(w.count(event(sender, body)) for w in self.api.wakes())

    def close(self):
        self._tmux("kill-server")
        self.api.close()


def listener_of(scratch, agent, timeout=60):
    return checks.listener_of(scratch, agent, timeout)


def send_and_expect(scratch, session, agent, body, others=()):
    return checks.send_and_expect(scratch, session, agent, body, others, wait=DELIVERY_WAIT, settle=1)


def told(session, agent):
    return checks.told(session.api, agent)


def case_sessions_one_after_another(scratch):
    project = scratch.project("proj")
    sessions = []
    try:
        first = Session(scratch, project, "first")
        sessions.append(first)
        listener_of(scratch, "proj")
        check(first.agent() == "proj", f"the first session is {first.agent()}")
        second = Session(scratch, project, "second")
        sessions.append(second)
        listener_of(scratch, "proj-2")
        check(second.agent() == "proj-2", f"the second session is {second.agent()}")
        first.type("/exit")
        wait_for(lambda: "proj" not in scratch.registered(), 30, "the first listener's end after /exit")
        check(state_of(scratch, "proj") == "not listening", f"agents after /exit: {agents(scratch)}")
        check(not (scratch.perch("proj") / ".stop").exists(), "/exit left a stop marker")
        send_and_expect(scratch, second, "proj-2", "still there?")
        check(told(second, "proj-2"), "the second session was not told proj-2")
        sid, _ = second.record()
        who = scratch.dorv("whoami", env=scratch.env(CLAUDE_CODE_SESSION_ID=sid, CLAUDE_PID=str(second.pid)))
        check(who.stdout.strip() == "proj-2", f"whoami in the second session after the first ended: {who.stdout}")
        third = Session(scratch, project, "third")
        sessions.append(third)
        listener_of(scratch, "proj")
        check(third.agent() == "proj", f"the third session is {third.agent()}")
        send_and_expect(scratch, third, "proj", "hello third", others=[second])
        check(told(third, "proj"), "the third session was not told proj")
        states = {a: row["state"] for a, row in agents(scratch).items()}
        check(states == {"proj": "listening, idle", "proj-2": "listening, idle"}, f"agents: {states}")
    finally:
        for s in sessions:
            s.close()


def case_sessions_at_once(scratch):
    project = scratch.project("twin")
    apis, procs = [], []
    try:
        for _ in range(3):
            api = FakeApi(ARM_MONITOR + [
                [text("Listening.")],
                [bash('dorv stop "$(dorv whoami)"')],
                [text("Bye.")],
            ])
            apis.append(api)
        for api in apis:
            procs.append(print_session(scratch, api, "listen", project, None))
        wait_for(lambda: len([a for a in scratch.registered() if a.startswith("twin")]) == 3, 90,
                 "three listeners")
        served = sorted(a for a in scratch.registered() if a.startswith("twin"))
        check(served == ["twin", "twin-2", "twin-3"], f"the listeners serve {served}")
        named = []
        for api in apis:
            found = re.findall(r'you are the agent \\"([^\\]+)\\"', api.conversation_text())
            check(len(set(found)) == 1, f"a session was told {found}")
            named.append(found[0])
        check(sorted(named) == served, f"the sessions were told {named}, their listeners serve {served}")
        for api, agent in zip(apis, named):
            wait_for(lambda: len(api.main_requests()) >= 3, 30, f"{agent}'s first turn")
        for agent in named:
            scratch.dorv("send", agent, "--from", "tester", f"for {agent}")
        for proc, agent in zip(procs, named):
            finish(proc, f"{agent}'s session")
        for api, agent in zip(apis, named):
            seen = api.conversation_text()
            for other in named:
                want = 1 if other == agent else 0
                check(seen.count(event("tester", f"for {other}")) == want,
                      f"{agent} saw the message for {other} not {want} times")
        check(not scratch.registered(), f"listeners left: {scratch.registered()}")
    finally:
        for proc in procs:
            if proc.poll() is None:
                os.killpg(proc.pid, 9)
        for api in apis:
            api.close()


def slow_then_wake(body):
    """Answers a prompt holding "slow" with a long tool call; every other wake
    with a short text."""
    last = json.dumps([m for m in body["messages"] if m.get("role") == "user"][-1])
    if "slow" in last and "tool_result" not in last:
        return [bash("sleep 30", "work for a while")]
    return answer_each_wake(body)


def case_compact_clear_escape_exit(scratch):
    project = scratch.project("life")
    session = Session(scratch, project, "life", FakeApi(responder=slow_then_wake))
    perch = scratch.perch("life")
    try:
        pid = listener_of(scratch, "life")
        send_and_expect(scratch, session, "life", "before compact")
        session.type("/compact")
        time.sleep(8)  # the summary request and the SessionStart of source "compact"
        send_and_expect(scratch, session, "life", "after compact")
        session.type("/clear")
        wait_for(lambda: session.record() and session.record()[0] != "", 10, "the record")
        time.sleep(3)
        check(scratch.registered().get("life") == str(pid), "/clear changed or ended the listener")
        check(state_of(scratch, "life") == "listening, idle", f"agents after /clear: {agents(scratch)}")
        send_and_expect(scratch, session, "life", "after clear")
        sid, agent = session.record()
        check(agent == "life", f"after /clear the session is {agent}")
        who = scratch.dorv("whoami", env=scratch.env(CLAUDE_CODE_SESSION_ID=sid, CLAUDE_PID=str(session.pid)))
        check(who.stdout.strip() == "life", f"whoami after /clear: {who.stdout}")
        # Esc during a tool call: no hook follows; the agent must be idle again within seconds.
        session.type("slow, please")
        wait_for(lambda: not (perch / ".idle-ready").exists(), 20, "the busy mark of the slow turn")
        time.sleep(2)
        check(state_of(scratch, "life") == "listening, busy", f"agents during the tool call: {agents(scratch)}")
        session.key("Escape")
        interrupted = time.monotonic()
        wait_for(lambda: (perch / ".idle-ready").exists(), 10, "the idle mark after Esc")
        print(f"    idle {time.monotonic() - interrupted:.1f} s after Esc", flush=True)
        check(state_of(scratch, "life") == "listening, idle", f"agents after Esc: {agents(scratch)}")
        send_and_expect(scratch, session, "life", "after escape")
        session.type("/exit")
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), 30, "the listener's end after /exit")
        check(state_of(scratch, "life") == "not listening", f"agents after /exit: {agents(scratch)}")
        check(not (perch / ".stop").exists(), "/exit left a stop marker")
        queued = scratch.dorv("send", "life", "--from", "tester", "after exit")
        check("queued in life's spool" in queued.stderr, f"send after /exit: {queued.stderr}")
    finally:
        session.close()


def case_killed_claude(scratch):
    project = scratch.project("gamma")
    sessions = []
    orphan = None
    try:
        first = Session(scratch, project, "killed")
        sessions.append(first)
        orphan = listener_of(scratch, "gamma")
        os.kill(first.pid, signal.SIGKILL)
        # A message written while the killed process still tears down is
        # taken by its pipe and lost with it, as with any reader that dies
        # after a write; "after the kill" is once it has ended.
        wait_for(lambda: ended(first.pid), 10, "the killed claude's end")
        sent = scratch.dorv("send", "gamma", "--from", "tester", "after the kill")
        check(sent.returncode == 0, f"send after the kill: {sent.stderr}")
        wait_for(lambda: state_of(scratch, "gamma") == "not listening", 10,
                 f"gamma not listening once its session was killed (agents: {agents(scratch)})")
        following = Session(scratch, project, "following")
        sessions.append(following)
        agent = following.agent()
        listener_of(scratch, agent)
        check(agent == "gamma", f"the next session in gamma got {agent}")
        wait_for(lambda: following.wakes_with("tester", "after the kill") >= 1, DELIVERY_WAIT,
                 "the message sent after the kill reaching the next session")
        time.sleep(1)
        check(following.wakes_with("tester", "after the kill") == 1, "the message arrived more than once")
        check(state_of(scratch, "gamma") == "listening, idle", f"agents: {agents(scratch)}")
    finally:
        for s in sessions:
            s.close()
        if orphan and os.path.exists(f"/proc/{orphan}"):
            os.kill(orphan, signal.SIGKILL)


def case_second_process_on_one_session(scratch):
    project = scratch.project("res")
    first = Session(scratch, project, "res")
    try:
        listener_of(scratch, "res")
        sid, agent = wait_for(first.record, 30, "the first session's record")
        check(agent == "res", f"the first session is {agent}")
        send_and_expect(scratch, first, "res", "a first turn")  # a session without one cannot be resumed
        def ask_whoami(body):
            last = json.dumps([m for m in body["messages"] if m.get("role") == "user"][-1])
            return [bash("dorv whoami > whoami.txt")] if "who am I" in last else [text("ok")]
        api = FakeApi(responder=ask_whoami)
        env = scratch.env(ANTHROPIC_BASE_URL=api.url)
        try:
            run = subprocess.run([str(CLAUDE), "-p", "who am I", "--resume", sid, "--allowedTools",
                                  "Bash Monitor ToolSearch"], env=env, cwd=project, capture_output=True,
                                 text=True, timeout=90, stdin=subprocess.DEVNULL)
        finally:
            api.close()
        check(run.returncode == 0, f"claude -p --resume: {run.stdout}{run.stderr}")
        second = (project / "whoami.txt").read_text().strip()
        print(f"    the resumed process is {second}", flush=True)
        check(second != "res", "the resumed process took the first one's agent")
        check(first.record() == (sid, "res"), f"the first session's record changed: {first.record()}")
        send_and_expect(scratch, first, "res", "still yours")
        check(state_of(scratch, "res") == "listening, idle", f"agents: {agents(scratch)}")
    finally:
        first.close()


LIFECYCLE_CASES = {
    "sessions_one_after_another": case_sessions_one_after_another,
    "sessions_at_once": case_sessions_at_once,
    "compact_clear_escape_exit": case_compact_clear_escape_exit,
    "killed_claude": case_killed_claude,
    "second_process_on_one_session": case_second_process_on_one_session,
}
