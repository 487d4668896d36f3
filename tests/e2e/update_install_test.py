"""Install & Restart against the real program and a loopback release server.

Run under a display: xvfb-run -a python3 tests/e2e/update_install_test.py
The program runs from a copy in a temporary folder, so the update replaces that copy and never
the build's. The server offers the next patch version as a signed Linux package holding
$QV_NEXT_PROGRAM (the same program with that version built in); the banner downloads it, the
confirmation is accepted, and the program must come back by itself at the new version. The
restarted copy has no driver session, so the server's log and a picture of the display show it;
a later start with the driver then reads the version, the banner and the stored state.
Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import qvdriver  # noqa: E402
from qvdriver import Program  # noqa: E402
from cleanup_test import check, wait_for  # noqa: E402
from update_banner_test import CHECK, PORT, ROOT, SERVER_DIR, STATUS, routes, wait_for_message  # noqa: E402

OUT = HERE / "out"
NEXT_PROGRAM = Path(os.environ.get("QV_NEXT_PROGRAM", ROOT / "build/linux/tests/shell/quorvanel_next_version"))


def wait_until(what: str, condition, timeout: float = 180):
    return qvdriver.wait_until(what, condition, timeout, every=0.2)


def requests() -> str:
    try:
        return (SERVER_DIR / "requests.log").read_text()
    except FileNotFoundError:
        return ""


def program_file(pid: int) -> str:
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return ""


def display_picture(path: Path, timeout: float = 180) -> None:
    """The whole X display, for a program no driver session reaches, once the page has drawn
    its text (white: the empty page is dark)."""
    path.parent.mkdir(parents=True, exist_ok=True)

    def drawn() -> bool:
        subprocess.run(["import", "-window", "root", str(path)], check=True)
        brightest = subprocess.run(["identify", "-format", "%[fx:maxima]", str(path)], check=True,
                                   capture_output=True, text=True).stdout
        return float(brightest) > 0.9

    wait_until("the restarted program's page to draw", drawn, timeout)


def main() -> None:
    subprocess.run(["bash", str(ROOT / "tests/update/make_fixtures.sh"), str(SERVER_DIR)], check=True)
    (SERVER_DIR / "requests.log").unlink(missing_ok=True)
    work = Path(tempfile.mkdtemp(prefix="qv-update-install-"))
    home = tempfile.mkdtemp(prefix="qv-update-home-")
    app_dir = work / "app"
    app_dir.mkdir()
    program = app_dir / "quorvanel"
    shutil.copy2(os.environ.get("QV_PROGRAM", ROOT / "build/linux/src/quorvanel"), program)
    server = subprocess.Popen([sys.executable, str(ROOT / "tests/update/release_server.py"), str(SERVER_DIR)],
                              env={**os.environ, "QV_PORT": str(PORT)}, stdout=subprocess.PIPE)
    try:
        check(server.stdout.readline().strip(), str(PORT).encode(), "release server port")
        routes({CHECK: {"status": 204}})
        with Program(exe=str(program), home=home) as app:
            app.wait_for_page()
            running = app.invoke("plugin:app|version")["value"]
            major, minor, patch = (int(p) for p in running.split("."))
            version = f"{major}.{minor}.{patch + 1}"
            package = SERVER_DIR / f"e2e-install-{version}.run"
            subprocess.run(["bash", str(ROOT / "tools/make-linux-package.sh"), str(NEXT_PROGRAM), version,
                            str(package)], check=True)
            subprocess.run(["minisign", "-S", "-s", str(SERVER_DIR / "trusted.key"), "-m", str(package),
                            "-x", f"{package}.minisig", "-t", "e2e install"], check=True,
                           stdout=subprocess.DEVNULL)
            signature = base64.b64encode(Path(f"{package}.minisig").read_bytes()).decode()
            release = {"version": version, "notes": "Test release", "platforms": {"linux-x86_64": {
                "url": f"https://127.0.0.1:{PORT}/packages/install.run", "signature": signature}}}
            routes({CHECK: {"text": json.dumps(release)}, "/packages/install.run": {"file": package.name}})

            wait_for_message(app, f"Quorvanel is up to date on version {running}.")
            app.click(".update-actions button:last-child")  # Check Again
            wait_for_message(app, f"Update {version} is downloaded and ready to install.", timeout=300)
            buttons = app.execute("return [...document.querySelectorAll('.update-actions button')].map(b => b.textContent)")
            check(buttons, ["Install & Restart"], "buttons once the update is ready")
            app.screenshot(str(OUT / "update-ready-to-install.png"))

            # The copy that comes back asks again and hears there is nothing newer.
            routes({CHECK: {"status": 204}})
            pid = app.program_pid()
            before = program.stat().st_ino
            app.click(".update-actions button")
            question = wait_until("the confirmation", lambda: _alert_text(app), timeout=60)
            check(question, f"Install update {version} now? Quorvanel will close and restart after the "
                  "update finishes.", "the confirmation's text")
            app.accept_alert()

            asked = f"{CHECK}?current_version={version}&target=linux&arch=x86_64"
            wait_until("the restarted program's own check", lambda: asked in requests(), timeout=300)
            check(program.stat().st_ino != before, True, "the copy was replaced")
            check(program.read_bytes() == NEXT_PROGRAM.read_bytes(), True, "the installed program")
            check(program_file(pid), str(program), "the same process runs the installed file")
            check(app.wait_for_exit(timeout=0), None, "the program did not end at its restart")
            display_picture(OUT / "update-restarted.png")
            os.kill(pid, signal.SIGTERM)
            check(app.wait_for_exit(), 0, "exit code of the restarted program")

        check(requests().count("/packages/install.run"), 1, "the package was downloaded once")
        with Program(exe=str(program), home=home) as app:
            app.wait_for_page()
            check(app.invoke("plugin:app|version")["value"], version, "the app's version after the update")
            wait_for_message(app, f"Quorvanel is up to date on version {version}.")
            check(app.execute("return document.querySelector('.update-version-chip').textContent"),
                  f"Current version {version}", "the version chip")
            status = app.execute(STATUS)
            check(status["currentVersion"], version, "stored running version")
            check(status["lastInstallResult"], "installed", "stored install result")
            check(status["lastKnownAvailableVersion"], None, "stored available version")
            app.screenshot(str(OUT / "update-installed.png"))
            check(app.close_window(), 0, "exit code")
    finally:
        server.terminate()
        server.wait(timeout=10)
        shutil.rmtree(work, ignore_errors=True)
        shutil.rmtree(home, ignore_errors=True)
    print("update install: ok")


def _alert_text(app: Program) -> str | None:
    try:
        return app.alert_text()
    except Exception:  # no prompt open yet
        return None


if __name__ == "__main__":
    main()
