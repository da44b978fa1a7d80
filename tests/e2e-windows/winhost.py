"""The Windows host of the Windows end-to-end cases: the real Windows
claude.exe and the Windows dorv.exe under wine 10 in the suite's Debian 13
chroot, one wine prefix per run, one Windows user (and so one fresh profile,
.claude and kiv home) per case.

Run by tests/e2e-windows/run.sh inside private mount and network namespaces
(loopback only) in which the chroot already has proc, /dev, a tmpfs /tmp and
the work tree bound at its own path, so that a path means the same file here
and inside the chroot. Every Windows program is started as
`chroot HOST env -i ... wine PROGRAM`; the fake model server runs here, in
the same network namespace."""

import json
import os
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
from harness import Failure, Scratch, check, wait_for  # noqa: E402,F401

ROOT = Path(__file__).resolve().parents[2]
HOST = Path(os.environ.get("KIV_WINDOWS_HOST", ROOT / "build" / "windows-host" / "trixie"))
CLAUDE_EXE = ROOT / "build" / "claude-code-win32" / "node_modules" / "@anthropic-ai" / \
    "claude-code-win32-x64" / "claude.exe"
PACKAGE = ROOT / "build" / "plugin"
WORK = Path(os.environ.get("KIV_E2E_WINDOWS_WORK", ROOT / "build" / "e2e-windows" / "work"))
STANDIN = ROOT / "build" / "e2e-windows" / "powershell.exe"
POWERSHELL_DIR = ("drive_c", "windows", "system32", "WindowsPowerShell", "v1.0")
API_KEY = "sk-ant-e2e-0000000000000000000000000000"
QUIET = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}


def win_path(path):
    """The Windows name of a file of the work tree (wine maps / to Z:)."""
    return "Z:" + str(path).replace("/", "\\")


def unix_path(path, prefix):
    """The file behind a Windows path (Z:\\... or C:\\...) of this prefix."""
    drive, rest = path[0].upper(), path[2:].replace("\\", "/")
    base = Path("/") if drive == "Z" else prefix.dir / "drive_c"
    return base / rest.lstrip("/")


class Prefix:
    """A fresh wine prefix for one run, with the stand-in powershell.exe in
    place of wine's own (see powershell_standin.cpp for what it is not)."""

    def __init__(self):
        self.dir = WORK / f"prefix-{os.getpid()}"
        shutil.rmtree(self.dir, ignore_errors=True)
        self.log = WORK / f"powershell-{os.getpid()}.log"
        self.log.unlink(missing_ok=True)
        self.server = None
        run = subprocess.run(self.argv("kiv", ["wineboot", "-i"]), timeout=180, **QUIET)
        check(run.returncode == 0, f"wineboot failed ({run.returncode})")
        subprocess.run(self.argv("kiv", ["wineserver", "-w"]), timeout=120, **QUIET)
        check((self.dir / "system.reg").exists(), "wineboot made no registry")
        folder = self.dir.joinpath(*POWERSHELL_DIR)
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(STANDIN, folder / "powershell.exe")

    def serve(self, user):
        """A persistent wineserver for `user` (a wine server runs all of its
        programs as the user it was started for), and wine's own services,
        all started here with no pipe of a case: a wine program that starts
        the server or a service hands it its own standard handles, and a case
        waiting for that program's output to end would wait for them too."""
        self.stop_server()
        self.server = subprocess.Popen(self.argv(user, ["wineserver", "-f", "-p"]), start_new_session=True,
                                       **QUIET)
        run = subprocess.run(self.argv(user, ["wineboot"]), timeout=180, **QUIET)
        check(run.returncode == 0, f"wineboot for {user} failed ({run.returncode})")

    def stop_server(self):
        if self.server is None:
            return
        subprocess.run(self.argv("kiv", ["wineserver", "-k"]), timeout=60, **QUIET)
        try:
            self.server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(self.server.pid, 9)
            self.server.wait()
        self.server = None

    def env(self, user, extra=None):
        env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "USER": user, "LOGNAME": user,
               "WINEPREFIX": str(self.dir), "WINEDEBUG": "-all", "LANG": "C.UTF-8",
               "KIV_STANDIN_LOG": win_path(self.log), "XDG_RUNTIME_DIR": "/tmp"}
        env.update(extra or {})
        return env

    def argv(self, user, program_and_args, extra=None, cwd=None):
        """The command line that runs a Windows program (or a wine tool such
        as wineboot) as `user` inside the chroot."""
        env = self.env(user, extra)
        chdir = ["-C", str(cwd)] if cwd else []
        if program_and_args[0] not in ("wineboot", "wineserver"):
            program_and_args = ["wine", *program_and_args]
        return ["chroot", str(HOST), "/usr/bin/env", "-i", *chdir,
                *[f"{k}={v}" for k, v in env.items()], *program_and_args]

    def calls(self):
        """The stand-in powershell.exe's log: one dict per call."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text(errors="replace").splitlines() if line]

    def close(self):
        self.stop_server()
        shutil.rmtree(self.dir, ignore_errors=True)


class WinScratch:
    """One case's Windows user: its profile C:\\users\\<user> (and so its
    .claude and its kiv home under AppData\\Local), a copy of the Windows
    marketplace, and the plug-in installed by the real claude.exe."""

    def __init__(self, prefix, user, market=PACKAGE / "windows" / "brovik", folder_name=None):
        self.prefix = prefix
        self.user = user
        prefix.serve(user)
        self.dir = WORK / "cases" / (folder_name or user)
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.profile = prefix.dir / "drive_c" / "users" / user
        self.kiv_home = self.profile / "AppData" / "Local" / "kiv"
        self.market = self.dir / "brovik"
        shutil.copytree(market, self.market)
        self.claude_cli("plugin", "marketplace", "add", win_path(self.market))
        self.claude_cli("plugin", "install", "kiv@brovik")

    def env(self, **extra):
        env = {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_TELEMETRY": "1",
               "DISABLE_AUTOUPDATER": "1", "DISABLE_ERROR_REPORTING": "1", "ANTHROPIC_API_KEY": API_KEY}
        env.update(extra)
        return env

    def argv(self, program_and_args, cwd=None, **extra):
        return self.prefix.argv(self.user, program_and_args, self.env(**extra), cwd or self.dir)

    def claude_cli(self, *args, timeout=120):
        # Without an API key: every `claude plugin` command would first wait
        # for a look-up that cannot succeed offline.
        argv = [a for a in self.argv([str(CLAUDE_EXE), *args]) if not a.startswith("ANTHROPIC_API_KEY=")]
        run = subprocess.run(argv, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=timeout,
                             errors="replace")
        if run.returncode != 0:
            raise Failure(f"claude {' '.join(args)} failed ({run.returncode}): {run.stdout}{run.stderr}")
        return run.stdout

    def plugin_list(self):
        return json.loads((self.profile / ".claude" / "plugins" / "installed_plugins.json").read_text())

    def entry(self):
        return self.plugin_list()["plugins"]["kiv@brovik"][0]

    def install_path(self):
        """installPath as Claude Code wrote it (backslashes, C:\\...)."""
        return self.entry()["installPath"]

    def unix(self, windows_path):
        return unix_path(windows_path, self.prefix)

    def installed_dorv(self):
        return self.install_path() + "\\dorv.exe"

    def dorv(self, *args, input_text=None, timeout=60, exe=None, **extra):
        return subprocess.run(self.argv([exe or self.installed_dorv(), *args], **extra), input=input_text,
                              capture_output=True, text=True, timeout=timeout, errors="replace",
                              stdin=None if input_text is not None else subprocess.DEVNULL)

    def spawn_dorv(self, *args, exe=None, **extra):
        return subprocess.Popen(self.argv([exe or self.installed_dorv(), *args], **extra),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, errors="replace", start_new_session=True)

    # The home's layout is the same on both platforms: the Linux harness's
    # readers serve here too (the registry is read straight from the file;
    # a wine writer's SQLite locks are not seen here, so callers poll).
    project = Scratch.project
    perch = Scratch.perch
    registered = Scratch.registered

    def trust(self, project):
        """Onboarding done, the API key approved and `project` trusted, so an
        interactive session opens straight on its prompt."""
        config = self.profile / ".claude.json"
        data = json.loads(config.read_text()) if config.exists() else {}
        data.update({"hasCompletedOnboarding": True, "theme": "dark",
                     "customApiKeyResponses": {"approved": [API_KEY[-20:]], "rejected": []}})
        projects = data.setdefault("projects", {})
        for key in (win_path(project), win_path(project).replace("\\", "/")):
            projects[key] = {"hasTrustDialogAccepted": True, "hasCompletedProjectOnboarding": True}
        config.write_text(json.dumps(data))

    def start_tmux(self, api, project, socket, tools="PowerShell Monitor ToolSearch"):
        """An interactive claude.exe in a detached tmux session (its own -L socket)."""
        self.trust(project)
        argv = self.argv([str(CLAUDE_EXE), "--debug", "--permission-mode", "default", "--allowedTools", tools], cwd=project,
                         ANTHROPIC_BASE_URL=api.url)
        subprocess.run(["tmux", "-L", socket, "new-session", "-d", "-s", "kiv", "-x", "160", "-y", "50",
                        shlex.join(argv)], check=True)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def dorv_processes(agent=None):
    """Host pids of running dorv.exe processes (wine shows the Windows command
    line in /proc), of `agent` where given."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            args = (entry / "cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        text = " ".join(a.decode(errors="replace") for a in args)
        if "dorv.exe" in text and (agent is None or f" {agent}" in text or f"KIV_AGENT={agent}" in text):
            found.append(int(entry.name))
    return found


def finish(proc, what, timeout=180):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, err = proc.communicate()
        raise Failure(f"{what} did not end within {timeout} s: {out}{err}")
    check(proc.returncode == 0, f"{what} exited {proc.returncode}: {out}{err}")
    return out, err


def until(predicate, timeout, what):
    return wait_for(predicate, timeout, what, step=0.5)

