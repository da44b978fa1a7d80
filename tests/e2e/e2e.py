"""End-to-end cases of the kiv plug-in with the real Claude Code.

Run by tests/e2e/run.sh inside a private network namespace. Prints one line
per case and a summary line "e2e: N passed, M failed"; exits 1 on a failure.
`e2e.py NAME...` runs only the cases named.
"""

import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time
import traceback
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fake_api import FakeApi, bash, text  # noqa: E402
from harness import (ARM_MONITOR, CLAUDE, PACKAGE, ROOT, Failure, Scratch, check, event,  # noqa: E402
                     finish, print_session, raw_event, start_tmux_session, wait_for)
from lifecycle import LIFECYCLE_CASES  # noqa: E402
from nudge import NUDGE_CASES  # noqa: E402
from limits import LIMITS_CASES  # noqa: E402

def undelivered(scratch, agent):
    db = scratch.perch(agent) / "spool.db"
    if not db.exists():
        return []
    with sqlite3.connect(db) as conn:
        return [row[0] for row in conn.execute("SELECT body FROM messages WHERE delivered = 0")]


def case_package_validates(scratch):
    for target in (PACKAGE / "brovik", PACKAGE / "brovik" / "plugins" / "kiv"):
        out = scratch.claude_cli("plugin", "validate", "--strict", str(target))
        check("Validation passed" in out, f"validate {target}: {out}")
    for archive in (f"kiv-*-linux-x86_64.tar.gz", f"kiv-*-windows-x86_64.zip"):
        check(list(PACKAGE.glob(archive)), f"no {archive} in {PACKAGE}")
    entry = scratch.plugin_list()["plugins"]["kiv@brovik"][0]
    check((Path(entry["installPath"]) / "dorv").is_file(), "the installed copy has no dorv")


def case_two_print_agents(scratch):
    bob_api = FakeApi(ARM_MONITOR + [
        [text("Listening for alice.")],
        [bash("dorv send alice --from bob pong")],
        [bash("dorv stop bob")],
        [text("Bye.")],
    ])
    alice_api = FakeApi(ARM_MONITOR + [
        [bash("dorv send bob --from alice ping")],
        [text("Sent; waiting for bob.")],
        [bash("dorv stop alice")],
        [text("Bye.")],
    ])
    try:
        bob = print_session(scratch, bob_api, "wait for alice", scratch.project("bob-work"), "bob")
        wait_for(lambda: "bob" in scratch.registered(), 60, "bob's listener")
        alice = print_session(scratch, alice_api, "ping bob", scratch.project("alice-work"), "alice")
        finish(alice, "alice's session")
        finish(bob, "bob's session")
        bob_seen, alice_seen = bob_api.conversation_text(), alice_api.conversation_text()
        check(bob_seen.count(event("alice", "ping")) == 1, f"bob saw ping not once: {bob_seen[-2000:]}")
        check(alice_seen.count(event("bob", "pong")) == 1, f"alice saw pong not once: {alice_seen[-2000:]}")
        check(not scratch.registered(), f"listeners left registered: {scratch.registered()}")
    finally:
        bob_api.close()
        alice_api.close()


def case_busy_hold(scratch):
    api = FakeApi(ARM_MONITOR + [
        [text("Listening.")],
        [bash("sleep 8", "work for a while")],
        [text("Worked.")],
        [bash("dorv stop bob")],
        [text("Bye.")],
    ])
    try:
        bob = print_session(scratch, api, "work", scratch.project("bob-busy"), "bob")
        wait_for(lambda: "bob" in scratch.registered(), 60, "bob's listener")
        wait_for(lambda: (scratch.perch("bob") / ".idle-ready").exists() and len(api.main_requests()) >= 3,
                 30, "bob idle after his first turn")
        scratch.dorv("send", "bob", "--from", "carol", "first")
        # The fourth request (three assistant turns in it) gets the sleeping tool call.
        wait_for(lambda: len(api.main_requests()) >= 4, 30, "bob's working turn")
        time.sleep(2)
        sent = scratch.dorv("send", "bob", "--from", "carol", "second")
        check(sent.returncode == 0, f"send while busy: {sent.stderr}")
        time.sleep(1)
        check(not (scratch.perch("bob") / ".idle-ready").exists(), "bob was not busy during his turn")
        held = undelivered(scratch, "bob")
        check(len(held) == 1 and held[0].endswith("second"), f"second not held in the spool: {held}")
        check("second" not in api.conversation_text(), "second reached bob during his turn")
        finish(bob, "bob's session")
        seen = api.conversation_text()
        check(seen.count(event("carol", "first")) == 1, "first not seen once")
        check(seen.count(event("carol", "second")) == 1, f"second not seen once: {seen[-2000:]}")
        check(seen.index(event("carol", "second")) > seen.index("Worked."), "second came before the turn ended")
    finally:
        api.close()


def case_hooks_bad_input(scratch):
    # A live perch of a real session, so that "unknown session" has something to leave alone.
    listener = subprocess.Popen([str(scratch.install_path() / "dorv"), "poll", "dave", "listen",
                                 "--session-id", "known"], env=scratch.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
    try:
        wait_for(lambda: "dave" in scratch.registered(), 20, "dave's listener")
        before = scratch.tree()
        inputs = ["", "{", "[]", '{"session_id": 5}', '{"session_id": "unknown", "hook_event_name": "Stop"}',
                  "x" * 100000]
        for event_name in ("busy", "idle", "end", "start", "tool"):
            for bad in inputs:
                if event_name == "start" and "unknown" in bad:
                    continue  # start answers any session with its context
                run = scratch.dorv("hook", event_name, input_text=bad, timeout=10)
                check(run.returncode == 0 and run.stdout == "",
                      f"hook {event_name} on {bad[:40]!r}: exit {run.returncode}, printed {run.stdout!r}")
        check(scratch.tree() == before, "a hook changed the home on bad input")
        missing = scratch.dir / "no-home"
        for env in (scratch.env(HOME=str(missing)), scratch.env(KIV_HOME=str(missing))):
            for event_name in ("busy", "idle", "end", "tool"):
                run = scratch.dorv("hook", event_name, input_text='{"session_id":"known"}', env=env, timeout=10)
                check(run.returncode == 0 and run.stdout == "", f"hook {event_name} without a home")
        check(not missing.exists(), "a hook created a missing home")
        check("dave" in scratch.registered(), "a hook stopped a listener of another session")
    finally:
        os.killpg(listener.pid, 15)
        listener.communicate(timeout=10)


def case_handoff_after_update(scratch):
    source_dorv = scratch.market / "plugins" / "kiv" / "dorv"
    listener = subprocess.Popen([str(source_dorv), "poll", "erin", "listen", "--live"], env=scratch.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
    try:
        wait_for(lambda: "erin" in scratch.registered(), 20, "erin's listener")
        first_pid = scratch.registered()["erin"]
        time.sleep(3)  # several loop turns beside the installed copy of the same version
        check(str(listener.pid) == first_pid and listener.poll() is None, "handed off without a newer version")
        current = scratch.plugin_list()["plugins"]["kiv@brovik"][0]["version"]
        newer = current[:-1] + str(int(current[-1]) + 1) if current[-1] != "9" else None
        check(newer, f"no newer version of the same length for {current}")
        next_dir = scratch.dir / "next"
        subprocess.run([str(ROOT / "scripts" / "package.sh"), "--linux-only", "--as-version", newer, "--out",
                        str(next_dir)], check=True, capture_output=True)
        shutil.rmtree(scratch.market)
        shutil.copytree(next_dir / "brovik", scratch.market)
        scratch.claude_cli("plugin", "marketplace", "update", "brovik")
        scratch.claude_cli("plugin", "update", "kiv@brovik")
        entry = scratch.plugin_list()["plugins"]["kiv@brovik"][0]
        check(entry["version"] == newer, f"claude plugin update installed {entry}")
        target = Path(entry["installPath"]) / "dorv"

        def child_pid():
            pid = scratch.registered().get("erin")
            return pid if pid and pid != first_pid else None
        pid = wait_for(child_pid, 20, "the hand-off child's registry row")
        check(Path(f"/proc/{pid}/exe").resolve() == target.resolve(), "the child is not the installed executable")
        version = subprocess.run([str(target), "--version"], capture_output=True, text=True).stdout
        check(newer in version, f"the installed executable reports {version!r}")
        scratch.dorv("send", "erin", "--from", "frank", "after the update")
        scratch.dorv("stop", "erin")
        out, err = listener.communicate(timeout=20)
        check(listener.returncode == 0, f"the parent ended with {listener.returncode}: {err}")
        check(f"HANDOFF:erin target={target}" in err, f"no hand-off notice: {err}")
        check(out.count(raw_event("frank", "after the update")) == 1,
              f"the child did not deliver once: {out!r}")
    finally:
        if listener.poll() is None:
            os.killpg(listener.pid, 15)
            listener.communicate(timeout=10)


def case_interactive_tmux(scratch):
    api = FakeApi([[bash("touch answered", "answer the message")], [text("Answered.")]])
    project = scratch.project("api")
    socket = f"kiv-e2e-{os.getpid()}"
    try:
        start_tmux_session(scratch, api, project, socket)
        row = wait_for(lambda: scratch.registered().get("api"), 60, "the monitor's listener under the id api")
        pid = int(row)
        info = json.loads((scratch.perch("api") / "info.json").read_text())
        check(info["state"] == "live" and info["session_id"], f"the listener's info.json: {info}")
        sent = scratch.dorv("send", "api", "--from", "tester", "wake up")
        check("sent to api's listener" in sent.stderr, f"send: {sent.stderr}")
        wait_for(lambda: (project / "answered").exists(), 60, "the woken session's scripted answer")
        wait_for(lambda: (scratch.perch("api") / ".idle-ready").exists(), 20, "the Stop hook's idle marker")
        seen = api.conversation_text()
        check(seen.count(event("tester", "wake up")) == 1, f"the message not seen once: {seen[-1500:]}")
        check('you are the agent \\"api\\"' in seen, "the SessionStart context did not reach the model")
        subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "kiv", "/exit", "Enter"], check=True)
        wait_for(lambda: not Path(f"/proc/{pid}").exists(), 30, "the listener's end after /exit")
        wait_for(lambda: "api" not in scratch.registered(), 10, "the registry row's removal")
        # The next session's listener under the same id is not stopped by
        # anything the ended one left behind.
        env = scratch.env(CLAUDE_CODE_SESSION_ID="next-session")
        following = subprocess.Popen([str(scratch.install_path() / "dorv"), "whoami", "--listen"], env=env,
                                     cwd=project, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        try:
            wait_for(lambda: "api" in scratch.registered(), 20, "the next listener under api")
            time.sleep(2)
            check(following.poll() is None, "the next listener under api ended at once")
        finally:
            os.killpg(following.pid, 15)
            following.wait(timeout=10)
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
        api.close()


CASES = {
    "package_validates": case_package_validates,
    "two_print_agents": case_two_print_agents,
    "busy_hold": case_busy_hold,
    "hooks_bad_input": case_hooks_bad_input,
    "handoff_after_update": case_handoff_after_update,
    "interactive_tmux": case_interactive_tmux,
    **LIFECYCLE_CASES,
    **NUDGE_CASES,
    **LIMITS_CASES,
}


def main(names):
    if not CLAUDE.exists():
        print(f"e2e: Claude Code is not installed at {CLAUDE}", file=sys.stderr)
        return 1
    passed = failed = 0
    for name in names or CASES:
        case = CASES[name]
        scratch = Scratch()
        begun = time.monotonic()
        try:
            case(scratch)
            passed += 1
            print(f"[ OK ] {name} ({time.monotonic() - begun:.1f} s)", flush=True)
        except Exception as e:  # noqa: BLE001 - every failure is a failed case
            failed += 1
            detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
            print(f"[FAIL] {name} ({time.monotonic() - begun:.1f} s): {detail}", flush=True)
        finally:
            scratch.close()
    print(f"e2e: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
