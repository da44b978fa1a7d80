"""End-to-end cases of the kiv plug-in's Windows package with the real
Windows Claude Code (claude.exe) under wine 10.

Run by tests/e2e-windows/run.sh inside private mount and network namespaces.
Prints one line per case and a summary line "e2e-windows: N passed, M
failed, K skipped"; exits 1 on a failure. `e2e_windows.py NAME...` runs only the cases
named. Each case gets a Windows user of its own (a fresh profile, .claude and
kiv home) in the run's one wine prefix; a case is a function of that user's
WinScratch. The session-lifecycle cases live in lifecycle_windows.py; a case
the host cannot drive raises Skip and is counted as skipped.

The PowerShell that claude.exe runs here is the stand-in of
powershell_standin.cpp: a pass says that Claude Code gave it a command of a
simple form that Windows PowerShell 5.1 would run, not that real PowerShell
ran it."""

import json
import os
import shutil
import subprocess
import sys
import time
import traceback
import uuid
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from winhost import (CLAUDE_EXE, PACKAGE, ROOT, WORK, Failure, Prefix, WinScratch, check,  # noqa: E402
                     dorv_processes, finish, until, win_path)
from fake_api import FakeApi, text, tool  # noqa: E402
from e2e import event, raw_event  # noqa: E402
from lifecycle_windows import LIFECYCLE_CASES, Skip, ended_cleanly  # noqa: E402


def powershell(command, description="run a command"):
    return tool("PowerShell", command=command, description=description)


def stop_process(proc):
    if proc.poll() is None:
        os.killpg(proc.pid, 15)
        try:
            proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            try:
                proc.communicate(timeout=10)
            except subprocess.TimeoutExpired:
                pass  # a pipe still held elsewhere; the process itself is gone


def case_validate_and_install_from_zip(scratch):
    windows = PACKAGE / "windows" / "brovik"
    for target in (windows, windows / "plugins" / "kiv"):
        out = scratch.claude_cli("plugin", "validate", "--strict", win_path(target))
        check("Validation passed" in out, f"validate {target}: {out}")
    # The zip as a Windows user gets it, unpacked and installed by claude.exe.
    archives = sorted(PACKAGE.glob("kiv-*-windows-x86_64.zip"))
    check(len(archives) == 1, f"not one Windows zip in {PACKAGE}: {archives}")
    unpacked = scratch.dir / "from-zip"
    with zipfile.ZipFile(archives[0]) as z:
        z.extractall(unpacked)
    scratch.claude_cli("plugin", "marketplace", "remove", "brovik")
    scratch.claude_cli("plugin", "marketplace", "add", win_path(unpacked / "brovik"))
    scratch.claude_cli("plugin", "install", "kiv@brovik")
    install_path = scratch.install_path()
    check(install_path.startswith("C:\\") and "/" not in install_path, f"installPath {install_path!r}")
    for name in ("dorv.exe", "bin\\dorv.cmd", "bin\\dorv", "hooks\\hooks.json", "monitors\\monitors.json"):
        check(scratch.unix(install_path + "\\" + name).is_file(), f"the installed copy has no {name}")
    monitor = json.loads(scratch.unix(install_path + "\\monitors\\monitors.json").read_text())[0]["command"]
    check(monitor == "dorv whoami --listen", f"the monitor line {monitor!r}")
    version = scratch.dorv("--version")
    check(version.returncode == 0 and scratch.entry()["version"] in version.stdout,
          f"dorv.exe --version: {version.stdout}{version.stderr}")


def print_hooks_case(scratch, project_name):
    """Print mode with the four hooks against a listener of the session's id:
    SessionStart's context in the model's request, UserPromptSubmit holding a
    message during the turn, Stop delivering it after, SessionEnd ending the
    listener; and the model's `dorv send` through the PowerShell tool."""
    session = str(uuid.uuid4())
    project = scratch.project(project_name)

    def sleeps():
        return sum(1 for c in scratch.prefix.calls() if c["kind"] == "run" and c["command"].startswith("Start-Sleep"))
    sleeps_before = sleeps()
    carol = scratch.spawn_dorv("poll", "carol", "listen", "--live")
    bob = None
    api = FakeApi([
        [powershell("dorv send carol --from bob pong", "answer carol")],
        [powershell("Start-Sleep -Seconds 10", "work for a while")],
        [text("Worked.")],
    ])
    try:
        until(lambda: "carol" in scratch.registered(), 60, "carol's listener")
        bob = scratch.spawn_dorv("poll", "bob", "listen", "--live", "--session-id", session)
        until(lambda: "bob" in scratch.registered(), 60, "bob's listener")
        claude = subprocess.Popen(
            scratch.argv([str(CLAUDE_EXE), "-p", "answer carol", "--session-id", session, "--allowedTools",
                          "PowerShell", "--output-format", "text"], cwd=project, ANTHROPIC_BASE_URL=api.url,
                         KIV_AGENT="bob"),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, errors="replace",
            start_new_session=True)
        # The stand-in's log tells when the tool's sleep has begun.
        until(lambda: sleeps() > sleeps_before, 120, "the tool's sleep")
        time.sleep(1)
        sent = scratch.dorv("send", "bob", "--from", "tester", "held")
        check(sent.returncode == 0, f"send while busy: {sent.stderr}")
        check(not (scratch.perch("bob") / ".idle-ready").exists(), "bob was not busy during his turn")
        # Read by the Windows dorv.exe: the spool is a SQLite file in WAL mode
        # whose locks wine keeps to itself, so this side does not read it.
        inbox = scratch.dorv("inbox", "bob", "--json")
        held = [m.get("body", "") for m in json.loads(inbox.stdout or "[]")] if inbox.returncode == 0 else []
        if not (len(held) == 1 and held[0].endswith("held")):
            os.killpg(bob.pid, 15)
            out, err = bob.communicate(timeout=30)
            raise Failure(f"the message not held in the spool: {held}; bob's listener: {out!r} {err!r}")
        finish(claude, "the print session")
        out, err = bob.communicate(timeout=60)
        check(bob.returncode == 0, f"bob's listener ended with {bob.returncode}: {err}")
        check(out.count(raw_event("tester", "held")) == 1,
              f"the held message not delivered once: {out!r}; the listener's errors: {err!r}")
        check("bob" not in scratch.registered(), "SessionEnd left bob registered")
        first = json.dumps(api.main_requests()[0].get("messages", []))
        check('you are the agent \\"bob\\"' in first, f"the SessionStart context is not in the request: {first[:1500]}")
        scratch.dorv("stop", "carol")
        out, _ = carol.communicate(timeout=60)
        check(out.count(raw_event("bob", "pong")) == 1, f"carol did not get pong once: {out!r}")
        ran = [c["command"] for c in scratch.prefix.calls() if c["kind"] == "run"]
        check("dorv send carol --from bob pong" in ran, f"the stand-in ran no such command: {ran}")
    finally:
        for proc in (carol, bob):
            if proc:
                stop_process(proc)
        api.close()


def case_print_hooks_and_send(scratch):
    print_hooks_case(scratch, "bob-work")


def case_print_hooks_with_spaces(scratch):
    check(" " in scratch.user and " " in str(scratch.dir), "the case's home has no space")
    print_hooks_case(scratch, "bob work")


def case_interactive_monitor(scratch):
    """An interactive session in tmux: the plug-in's monitor starts the
    listener through PowerShell by itself, a send from outside wakes the idle
    session, /exit ends the listener and removes its registry row."""
    api = FakeApi([[powershell("dorv send tester --from api answered", "answer the message")],
                   [text("Answered.")]])
    project = scratch.project("api")
    socket = f"kiv-e2e-win-{os.getpid()}"
    tester = scratch.spawn_dorv("poll", "tester", "listen", "--live")
    try:
        until(lambda: "tester" in scratch.registered(), 60, "tester's listener")
        scratch.start_tmux(api, project, socket)
        interactive_steps(scratch, api, socket, tester)
    except Failure as e:
        screen = subprocess.run(["tmux", "-L", socket, "capture-pane", "-p", "-t", "kiv"], capture_output=True,
                                text=True, errors="replace").stdout
        debug = ""
        for f in (scratch.profile / ".claude" / "debug").glob("*.txt"):
            debug += "\n".join(l[:300] for l in f.read_text(errors="replace").splitlines()
                               if "SessionEnd" in l or "hook" in l.lower() or "monitor" in l.lower())
        procs = [Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ")[:200] for pid in dorv_processes()]
        raise Failure(f"{e}\n--- dorv processes: {procs}\n--- debug: {debug[-4000:]}"
                      f"\n--- registered: {scratch.registered()}, perches: "
                      f"{sorted(p.name for p in (scratch.kiv_home / 'dorvery').glob('*'))}\n--- screen:\n{screen}\n--- PowerShell calls: "
                      f"{[c['kind'] + ': ' + c['command'][:200] for c in scratch.prefix.calls()]}") from None
    finally:
        subprocess.run(["tmux", "-L", socket, "kill-server"], capture_output=True)
        stop_process(tester)
        api.close()


def interactive_steps(scratch, api, socket, tester):
    until(lambda: scratch.registered().get("api"), 120, "the monitor's listener under the id api")
    info = json.loads((scratch.perch("api") / "info.json").read_text())
    check(info["state"] == "live" and info["session_id"], f"the listener's info.json: {info}")
    monitor_calls = [c for c in scratch.prefix.calls() if c["command"] == "dorv whoami --listen"]
    check(monitor_calls, f"no monitor call through PowerShell: {scratch.prefix.calls()}")
    sent = scratch.dorv("send", "api", "--from", "tester", "wake up")
    check("sent to api's listener" in sent.stderr, f"send: {sent.stderr}")
    until(lambda: event("tester", "wake up") in api.conversation_text(), 90, "the woken session's request")
    until(lambda: (scratch.perch("api") / ".idle-ready").exists(), 60, "the Stop hook's idle marker")
    check(api.conversation_text().count(event("tester", "wake up")) == 1, "the message not seen once")
    check('you are the agent \\"api\\"' in api.conversation_text(), "the SessionStart context is not there")
    subprocess.run(["tmux", "-L", socket, "send-keys", "-t", "kiv", "/exit", "Enter"], check=True)
    until(lambda: not [p for p in dorv_processes() if b"whoami" in Path(f"/proc/{p}/cmdline").read_bytes()],
          60, "the listener's end after /exit")
    # Claude Code ends the monitor's process tree on Windows, so the listener
    # dies without its own end: SessionEnd's hook withdraws what it left.
    ended_cleanly(scratch, "api")
    after = scratch.dorv("send", "api", "--from", "tester", "after exit")
    check("queued in api's spool" in after.stderr, f"send after /exit: {after.stderr}")
    scratch.dorv("stop", "tester")
    out, _ = tester.communicate(timeout=60)
    check(out.count(raw_event("api", "answered")) == 1, f"tester did not get the answer once: {out!r}")


def case_monitor_line_in_cmd(scratch):
    """The monitor line as cmd runs it, the plug-in's bin on the PATH (as
    Claude Code puts it there for PowerShell): bin\\dorv.cmd starts the
    installed dorv.exe."""
    install = scratch.install_path()
    monitor = json.loads(scratch.unix(install + "\\monitors\\monitors.json").read_text())[0]["command"]
    listener = subprocess.Popen(scratch.argv(["cmd", "/c", monitor], WINEPATH=f"{install}\\bin",
                                             KIV_AGENT="cmd-agent"),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, errors="replace", start_new_session=True)
    try:
        try:
            until(lambda: "cmd-agent" in scratch.registered(), 60, "the listener started through cmd")
        except Failure as e:
            stop_process(listener)
            raise Failure(f"{e}: {listener.stdout.read()} {listener.stderr.read()}") from None
        scratch.dorv("send", "cmd-agent", "--from", "tester", "through cmd")
        scratch.dorv("stop", "cmd-agent")
        out, err = listener.communicate(timeout=60)
        check(out.count(raw_event("tester", "through cmd")) == 1, f"the cmd listener printed {out!r} {err!r}")
    finally:
        stop_process(listener)


def case_powershell_forms(scratch):
    """The forms the stand-in judges as Windows PowerShell 5.1 would, with the
    installed dorv.exe: the monitor line of before (a quoted path, then
    arguments) is a parse error; the call operator and a name along PATH
    (bin\\dorv.cmd) run."""
    install = scratch.install_path()
    exe = install.replace("\\", "/") + "/dorv.exe"
    powershell_exe = "C:\\windows\\system32\\WindowsPowerShell\\v1.0\\powershell.exe"
    version = scratch.entry()["version"]
    forms = [
        (f'"{exe}" whoami --listen', 1, "Unexpected token 'whoami'"),
        (f'& "{exe}" --version', 0, f"kiv v{version}"),
        ("dorv --version", 0, f"kiv v{version}"),
    ]
    for command, code, expected in forms:
        run = subprocess.run(scratch.argv([powershell_exe, "-NoProfile", "-Command", command],
                                          WINEPATH=f"{install}\\bin"),
                             capture_output=True, text=True, errors="replace", timeout=60,
                             stdin=subprocess.DEVNULL)
        check(run.returncode == code and expected in run.stdout + run.stderr,
              f"{command!r}: exit {run.returncode}, {run.stdout!r} {run.stderr!r}")


def case_handoff_after_update(scratch):
    market_dorv = win_path(scratch.market / "plugins" / "kiv" / "dorv.exe")
    listener = scratch.spawn_dorv("poll", "erin", "listen", "--live", exe=market_dorv)
    try:
        until(lambda: "erin" in scratch.registered(), 60, "erin's listener")
        first_pid = scratch.registered()["erin"]
        time.sleep(3)  # several loop turns beside the installed copy of the same version
        check(scratch.registered().get("erin") == first_pid and listener.poll() is None,
              "handed off without a newer version")
        current = scratch.entry()["version"]
        check(current[-1] != "9", f"no newer version of the same length for {current}")
        newer = current[:-1] + str(int(current[-1]) + 1)
        next_dir = scratch.dir / "next"
        subprocess.run([str(ROOT / "scripts" / "package.sh"), "--as-version", newer, "--out", str(next_dir)],
                       check=True, capture_output=True)
        shutil.rmtree(scratch.market)
        shutil.copytree(next_dir / "windows" / "brovik", scratch.market)
        scratch.claude_cli("plugin", "marketplace", "update", "brovik")
        scratch.claude_cli("plugin", "update", "kiv@brovik")
        entry = scratch.entry()
        check(entry["version"] == newer, f"claude plugin update installed {entry}")
        check("\\" in entry["installPath"] and "/" not in entry["installPath"],
              f"installPath not in the backslash form: {entry['installPath']}")
        target = scratch.installed_dorv()
        until(lambda: scratch.registered().get("erin") not in (None, first_pid), 60, "the hand-off child's row")
        version = scratch.dorv("--version")
        check(newer in version.stdout, f"the installed executable reports {version.stdout!r}")
        scratch.dorv("send", "erin", "--from", "frank", "after the update")
        scratch.dorv("stop", "erin")
        out, err = listener.communicate(timeout=60)
        check(listener.returncode == 0, f"the parent ended with {listener.returncode}: {err}")
        check(f"HANDOFF:erin target={target}" in err, f"no hand-off notice naming {target}: {err}")
        check(f"READY:erin (kiv v{newer})" in err, f"the child's READY line does not claim {newer}: {err}")
        check(out.count(raw_event("frank", "after the update")) == 1, f"the child did not deliver once: {out!r}")
    finally:
        stop_process(listener)


# name -> (case, Windows user of the case, folder of the case's files)
CASES = {
    "validate_and_install_from_zip": (case_validate_and_install_from_zip, "kiv-zip", None),
    "print_hooks_and_send": (case_print_hooks_and_send, "kiv-print", None),
    "print_hooks_with_spaces": (case_print_hooks_with_spaces, "kiv space user", "space home"),
    "interactive_monitor": (case_interactive_monitor, "kiv-tmux", None),
    "monitor_line_in_cmd": (case_monitor_line_in_cmd, "kiv-cmd", None),
    "powershell_forms": (case_powershell_forms, "kiv-forms", None),
    "handoff_after_update": (case_handoff_after_update, "kiv-handoff", None),
    **LIFECYCLE_CASES,
}


def main(names):
    for need in (CLAUDE_EXE, PACKAGE / "windows" / "brovik"):
        if not need.exists():
            print(f"e2e-windows: {need} is missing", file=sys.stderr)
            return 1
    begun = time.monotonic()
    prefix = Prefix()
    print(f"e2e-windows: wine prefix ready ({time.monotonic() - begun:.1f} s)", flush=True)
    passed = failed = skipped = 0
    try:
        for name in names or CASES:
            case, user, folder = CASES[name]
            begun = time.monotonic()
            scratch = None
            try:
                scratch = WinScratch(prefix, user, folder_name=folder)
                case(scratch)
                passed += 1
                print(f"[ OK ] {name} ({time.monotonic() - begun:.1f} s)", flush=True)
            except Skip as e:
                skipped += 1
                print(f"[SKIP] {name} ({time.monotonic() - begun:.1f} s): {e}", flush=True)
            except Exception as e:  # noqa: BLE001 - every failure is a failed case
                failed += 1
                detail = str(e) if isinstance(e, Failure) else traceback.format_exc()
                print(f"[FAIL] {name} ({time.monotonic() - begun:.1f} s): {detail}", flush=True)
            finally:
                if scratch:
                    scratch.close()
    finally:
        prefix.close()
        shutil.rmtree(WORK / "cases", ignore_errors=True)
    print(f"e2e-windows: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
