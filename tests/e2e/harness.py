"""Scratch homes, the installed plug-in and real Claude Code processes for the
end-to-end cases. Nothing here reaches any address but 127.0.0.1: the runner
is started inside a private network namespace."""

import json
import os
import shlex
import shutil
import sqlite3
import subprocess
import tempfile
import time
from pathlib import Path

from fake_api import tool

ROOT = Path(__file__).resolve().parents[2]
CLAUDE = ROOT / "build" / "claude-code" / "node_modules" / ".bin" / "claude"
PACKAGE = ROOT / "build" / "plugin"


class Failure(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failure(what)


def wait_for(predicate, timeout, what, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


class Scratch:
    """A scratch HOME with the kiv plug-in installed from a marketplace folder
    by the real `claude plugin` commands, and its environment."""

    def __init__(self, market=PACKAGE / "brovik"):
        self.dir = Path(tempfile.mkdtemp(prefix="kiv-e2e-"))
        self.home = self.dir / "home"
        self.home.mkdir()
        self.kiv_home = self.home / ".local" / "share" / "kiv"
        self.market = self.dir / "brovik"
        shutil.copytree(market, self.market, symlinks=True)
        self.claude_cli("plugin", "marketplace", "add", str(self.market))
        self.claude_cli("plugin", "install", "kiv@brovik")

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("KIV_", "DORV_", "CLAUDE", "ANTHROPIC", "XDG_"))}
        env.update(HOME=str(self.home), CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC="1",
                   DISABLE_TELEMETRY="1", DISABLE_AUTOUPDATER="1", DISABLE_ERROR_REPORTING="1",
                   ANTHROPIC_API_KEY="sk-ant-e2e-0000000000000000000000000000")
        env.update(extra)
        return env

    def claude_cli(self, *args, timeout=60):
        # With an API key set, every `claude plugin` command first waits some
        # 17 s for a look-up that cannot succeed offline; it needs no key.
        env = self.env()
        del env["ANTHROPIC_API_KEY"]
        run = subprocess.run([str(CLAUDE), *args], env=env, cwd=self.dir, capture_output=True,
                             stdin=subprocess.DEVNULL,
                             text=True, timeout=timeout)
        if run.returncode != 0:
            raise Failure(f"claude {' '.join(args)} failed ({run.returncode}): {run.stdout}{run.stderr}")
        return run.stdout

    def plugin_list(self):
        return json.loads((self.home / ".claude" / "plugins" / "installed_plugins.json").read_text())

    def install_path(self):
        return Path(self.plugin_list()["plugins"]["kiv@brovik"][0]["installPath"])

    def dorv(self, *args, input_text=None, env=None, timeout=30):
        exe = self.install_path() / "dorv"
        return subprocess.run([str(exe), *args], env=env or self.env(), cwd=self.dir, input=input_text,
                              capture_output=True, text=True, timeout=timeout)

    def project(self, name):
        path = self.dir / name
        path.mkdir(exist_ok=True)
        return path

    def perch(self, agent):
        return self.kiv_home / "dorvery" / agent

    def registered(self):
        """The registry's rows as {agent id: pid text}, read straight from the file."""
        path = self.kiv_home / "dorvery" / ".registry"
        if not path.exists():
            return {}
        db = sqlite3.connect(str(path), timeout=5)
        try:
            return {agent: str(pid) for agent, pid in db.execute("SELECT id, pid FROM agents")}
        except sqlite3.OperationalError:
            return {}
        finally:
            db.close()

    def tree(self):
        if not self.kiv_home.exists():
            return []
        return sorted((str(p), p.stat().st_size if p.is_file() else 0) for p in self.kiv_home.rglob("*"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def print_session(scratch, api, prompt, cwd, agent, timeout=90):
    """Starts `claude -p` for `agent` (None: the id kiv gives the session)
    against `api`; returns the Popen."""
    env = scratch.env(ANTHROPIC_BASE_URL=api.url, **({"KIV_AGENT": agent} if agent else {}))
    return subprocess.Popen(
        [str(CLAUDE), "-p", prompt, "--allowedTools", "Bash Monitor ToolSearch", "--output-format", "text"],
        env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        text=True, start_new_session=True)


def start_tmux_session(scratch, api, project, socket):
    """An interactive `claude` in a detached tmux session, onboarding and the
    project's trust dialog already answered."""
    config = scratch.home / ".claude.json"
    data = json.loads(config.read_text()) if config.exists() else {}
    key = scratch.env()["ANTHROPIC_API_KEY"]
    projects = data.get("projects", {})
    projects[str(project)] = {"hasTrustDialogAccepted": True, "hasCompletedProjectOnboarding": True}
    data.update({"hasCompletedOnboarding": True, "theme": "dark",
                 "customApiKeyResponses": {"approved": [key[-20:]], "rejected": []},
                 "projects": projects})
    config.write_text(json.dumps(data))
    env = scratch.env(ANTHROPIC_BASE_URL=api.url)
    assignments = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items())
    # The default permission mode, so that --allowedTools decides: auto mode
    # asks a server-side check that the fake API does not give.
    command = (f"cd {shlex.quote(str(project))} && exec env -i {assignments} {shlex.quote(str(CLAUDE))} "
               "--permission-mode default --allowedTools 'Bash Monitor ToolSearch'")
    subprocess.run(["tmux", "-L", socket, "new-session", "-d", "-s", "kiv", "-x", "200", "-y", "50", command],
                   check=True)


ARM_MONITOR = [
    [tool("ToolSearch", query="select:Monitor")],
    [tool("Monitor", description="kiv listener", timeout_ms=120000, command="dorv whoami --listen")],
]


def finish(proc, what, timeout=90):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, 9)
        out, err = proc.communicate()
        raise Failure(f"{what} did not end within {timeout} s: {out}{err}")
    check(proc.returncode == 0, f"{what} exited {proc.returncode}: {out}{err}")


def raw_event(sender, body):
    return f'<EVENT type="msg" from="{sender}">{body}</EVENT>'


def event(sender, body):
    """A message EVENT as a notification shows it in the model's conversation
    (escaped once by Claude Code, then as JSON text)."""
    escaped = raw_event(sender, body).replace("<", "&lt;").replace(">", "&gt;")
    return json.dumps(escaped)[1:-1]
