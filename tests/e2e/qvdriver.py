"""Drives the real program through WebKitWebDriver, for end-to-end tests.

The program runs under the X display of the caller (run the test under `xvfb-run -a`), with
private HOME, XDG and runtime folders, so it never meets a running instance or the user's data.

    from qvdriver import Program

    with Program(env={"TEMP": "/path/to/fixture"}) as app:   # extra environment variables
        app.wait_for_page()                                   # the bridge and #root exist
        app.execute(app.LEAVING + "location.reload()")        # then wait_for_page waits for the next
        print(app.invoke("get_disk_overview"))               # {"ok": True, "value": [...]}
        app.execute("return document.title")                  # any synchronous script
        app.click("button.primary")                           # the driver's own click
        app.alert_text(); app.accept_alert()                  # an open confirmation
        app.screenshot("out/cleanup.png")                     # PNG of the page
        app.close_window()                                    # ends the program
    print(app.exit_code)                                      # 0 after a normal close

Program(exe=...) defaults to $QV_PROGRAM or build/linux/src/quorvanel; keep_home=True keeps
the private HOME for a later Program(home=...) to test stored state; app.env is the program's
environment and app.program_pid() its process id. QV_E2E_KEEP=1 keeps the driver's log.
wait_for(app, script) repeats a script until it returns a true value; check() compares.
"""
from __future__ import annotations

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
DRIVER = "/usr/bin/WebKitWebDriver"


class WebDriverError(RuntimeError):
    pass


def _free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Program:
    def __init__(self, exe: str | None = None, env: dict[str, str] | None = None,
                 home: str | None = None, keep_home: bool = False, args: list[str] | None = None):
        self.exe = str(Path(exe or os.environ.get("QV_PROGRAM") or ROOT / "build/linux/src/quorvanel").resolve())
        self.extra_env = env or {}
        self.keep_home = keep_home or home is not None
        self.home = home
        self.args = args or []
        self.exit_code: int | None = None
        self.session: str | None = None
        self._driver: subprocess.Popen | None = None
        self._workdir: str | None = None

    def __enter__(self) -> "Program":
        self.start()
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def start(self) -> None:
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _start(self) -> None:
        self._workdir = tempfile.mkdtemp(prefix="qv-e2e-")
        if self.home is None:
            self.home = tempfile.mkdtemp(prefix="qv-home-")
        runtime = os.path.join(self._workdir, "run")
        os.mkdir(runtime, 0o700)
        self.exit_file = os.path.join(self._workdir, "exit-code")
        env = dict(os.environ)
        env.update(HOME=self.home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(self.home, ".local/share"),
                   XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                   XDG_CONFIG_HOME=os.path.join(self.home, ".config"))
        env.update(self.extra_env)
        self.env = env
        self.port = _free_port()
        self._driver_log = open(os.path.join(self._workdir, "driver.log"), "w")
        self._driver = subprocess.Popen([DRIVER, f"--port={self.port}"], env=env,
                                        stdout=self._driver_log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.base = f"http://127.0.0.1:{self.port}"
        deadline = time.monotonic() + 120
        while True:
            try:
                self._request("GET", "/status")
                break
            except (OSError, WebDriverError):
                if time.monotonic() > deadline:
                    raise WebDriverError("WebKitWebDriver did not start")
                time.sleep(0.1)
        # The wrapper records the program's exit code, which the driver does not report. Given
        # args, the driver passes them as they are, so the automation switch is added here.
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": sys.executable,
            "args": [str(HERE / "exit_recorder.py"), self.exit_file, self.exe, *self.args,
                     "--automation"]}}}}
        self.started_at = time.monotonic()
        answer = self._request("POST", "/session", caps, timeout=180)
        self.session = answer["sessionId"]

    def stop(self) -> None:
        if self.session is not None:
            try:
                self._request("DELETE", f"/session/{self.session}", timeout=10)
            except (OSError, WebDriverError):
                pass
            self.session = None
        if self._driver is not None:
            try:
                os.killpg(self._driver.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self._driver.wait(timeout=10)
            self._driver = None
            self._driver_log.close()
        if self._workdir:
            (shutil.rmtree(self._workdir, ignore_errors=True) if not os.environ.get("QV_E2E_KEEP") else print("kept", self._workdir))
        if not self.keep_home and self.home:
            shutil.rmtree(self.home, ignore_errors=True)

    def _request(self, method: str, path: str, body: dict | None = None, timeout: float = 30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")
        return payload.get("value")

    def _session(self, method: str, path: str, body: dict | None = None, timeout: float = 60):
        return self._request(method, f"/session/{self.session}{path}", body, timeout)

    def execute(self, script: str, *args):
        return self._session("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script: str, *args, timeout: float = 60):
        """script ends by calling arguments[arguments.length - 1](result)."""
        self._session("POST", "/timeouts", {"script": int(timeout * 1000)})
        return self._session("POST", "/execute/async", {"script": script, "args": list(args)},
                             timeout=timeout + 10)

    # Set on a page that is about to be left (reloaded): wait_for_page then waits for its
    # successor instead of taking the old page, which may not have started to go, for the new.
    LEAVING = "window.__qvLeaving = true;"

    def wait_for_page(self, timeout: float = 120) -> None:
        deadline = time.monotonic() + timeout
        while True:
            try:
                if self.execute("return document.readyState === 'complete' && "
                                "typeof window.__QUORVANEL_IPC__ === 'object' && "
                                "!!document.getElementById('root') && !window.__qvLeaving"):
                    return
            except WebDriverError:
                pass
            if time.monotonic() > deadline:
                raise WebDriverError("the page did not load")
            time.sleep(0.1)

    def invoke(self, cmd: str, args: dict | None = None, timeout: float = 60) -> dict:
        """One call through the page's bridge: {"ok": True, "value": v} or {"ok": False, "error": e}."""
        return self.execute_async("""
            const done = arguments[arguments.length - 1];
            window.__QUORVANEL_IPC__.invoke(arguments[0], arguments[1]).then(
                v => done({ok: true, value: v}),
                e => done({ok: false, error: e, type: typeof e}));
        """, cmd, args if args is not None else {}, timeout=timeout)

    def click(self, css: str) -> None:
        """Clicks the first element matching css as the user would (the driver's own click)."""
        found = self._session("POST", "/element", {"using": "css selector", "value": css})
        self._session("POST", f"/element/{next(iter(found.values()))}/click", {})

    def alert_text(self) -> str:
        """The text of the open alert or confirmation; fails when none is open."""
        return self._session("GET", "/alert/text")

    def accept_alert(self) -> None:
        self._session("POST", "/alert/accept", {})

    def screenshot(self, path: str) -> str:
        import base64
        Path(path).parent.mkdir(parents=True, exist_ok=True)
        Path(path).write_bytes(base64.b64decode(self._session("GET", "/screenshot")))
        return path

    def close_window(self, timeout: float = 120) -> int | None:
        """Closes the window as the user would and waits for the program's exit code."""
        started = time.monotonic()
        try:
            self._session("DELETE", "/window", timeout=10)
            self.close_answer = "answered"
        except (OSError, WebDriverError) as failure:
            self.close_answer = f"failed: {failure!r}"
        self.close_answer += f" after {time.monotonic() - started:.1f} s"
        self.session = None
        code = self.wait_for_exit(timeout)
        if code is None:
            self.describe_no_exit()
        return code

    def program_pid(self, timeout: float = 10) -> int:
        deadline = time.monotonic() + timeout
        while True:
            try:
                return int(Path(self.exit_file + ".pid").read_text())
            except (FileNotFoundError, ValueError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    def wait_for_exit(self, timeout: float = 120) -> int | None:
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                text = Path(self.exit_file).read_text().strip()
                if text:
                    self.exit_code = int(text)
                    return self.exit_code
            except (FileNotFoundError, ValueError):
                pass
            time.sleep(0.1)
        return None

    def describe_no_exit(self) -> None:
        """Says on stderr what a program that did not end was doing: the driver's answer to the
        close, the program's threads and its driver's log."""
        lines = [f"the program did not end; the close was {getattr(self, 'close_answer', 'not asked')}"]
        try:
            pid = int(Path(self.exit_file + ".pid").read_text())
        except (OSError, ValueError):
            pid = None
        if pid is None:
            lines.append("no program was started")
        elif not os.path.exists(f"/proc/{pid}"):
            lines.append(f"program {pid} has gone, its exit unrecorded")
        else:
            stat = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[-1].split()
            lines.append(f"program {pid} state {stat[0]}, threads {stat[17]}")
            gdb = shutil.which("gdb")
            if gdb:
                try:
                    lines.append(subprocess.run(
                        [gdb, "-p", str(pid), "-batch", "-ex", "thread apply all bt"],
                        capture_output=True, text=True, timeout=120).stdout)
                except subprocess.TimeoutExpired:
                    lines.append("gdb did not answer")
        try:
            lines.append("driver log:\n" + Path(self._workdir, "driver.log").read_text()[-20000:])
        except (OSError, TypeError):
            pass
        print("\n".join(lines), file=sys.stderr, flush=True)


def wait_until(what: str, condition, timeout: float = 120, every: float = 0.1):
    """Calls condition until it returns a true value, which it returns; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for: {what}")
        time.sleep(every)


def wait_for(app: Program, script: str, timeout: float = 120, *args):
    """Runs the script until it returns a true value, which it returns; fails after timeout s."""
    return wait_until(script, lambda: app.execute(script, *args), timeout)


def open_nav(app: Program, label: str, timeout: float = 120) -> None:
    """Clicks the sidebar's entry named label, once it is drawn: a complete document may not
    have drawn the sidebar yet."""
    wait_for(app, "const entry = Array.from(document.querySelectorAll('.nav-label'))"
                  ".find(e => e.textContent === arguments[0]); if (entry) entry.click(); return !!entry",
             timeout, label)


def check(actual, expected, what: str) -> None:
    if actual != expected:
        raise AssertionError(f"{what}: expected {expected!r}, got {actual!r}")
