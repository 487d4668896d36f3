"""The update banner against the real program and a loopback release server.

Run under a display: xvfb-run -a python3 tests/e2e/update_banner_test.py
The build asks 127.0.0.1:47801 and trusts only the test authority in QV_UPDATE_TEST_DIR (made
here with openssl). The first run is offered 1.0.5 whose package was changed after signing, so
the download is refused; the second run still knows 1.0.5 while it checks, and the check then
finds nothing newer. Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import base64
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from qvdriver import Program  # noqa: E402
from cleanup_test import check, wait_for  # noqa: E402

ROOT = HERE.parent.parent
OUT = HERE / "out"
SERVER_DIR = Path(os.environ.get("QV_UPDATE_TEST_DIR", ROOT / "build/linux/update-test"))
PORT = 47801
CHECK = "/api/updates/check"
STATUS = "return JSON.parse(localStorage.getItem('quorvanel.update-status.v1') || 'null')"
MESSAGE = "const m = document.querySelector('.update-message'); return m ? m.textContent : ''"


def wait_for_message(app: Program, text: str, timeout: float = 60) -> None:
    try:
        wait_for(app, f"return document.querySelector('.update-message')?.textContent === {json.dumps(text)}",
                 timeout)
    except AssertionError:
        raise AssertionError(f"banner never read {text!r}; it reads {app.execute(MESSAGE)!r}, "
                             f"stored {app.execute(STATUS)!r}") from None


RELEASED = "check-released"


def hold_check() -> None:
    (SERVER_DIR / RELEASED).unlink(missing_ok=True)


def release_check() -> None:
    (SERVER_DIR / RELEASED).touch()


def routes(value: dict) -> None:
    (SERVER_DIR / "routes.json.new").write_text(json.dumps(value))
    (SERVER_DIR / "routes.json.new").replace(SERVER_DIR / "routes.json")


def main() -> None:
    subprocess.run(["bash", str(ROOT / "tests/update/make_fixtures.sh"), str(SERVER_DIR)], check=True)
    package = SERVER_DIR / "e2e-1.0.5.run"
    package.write_bytes(b"#!/bin/sh\nexit 0\n" + b"x" * 300000)
    subprocess.run(["minisign", "-S", "-s", str(SERVER_DIR / "trusted.key"), "-m", str(package),
                    "-x", f"{package}.minisig", "-t", "e2e"], check=True, stdout=subprocess.DEVNULL)
    signature = base64.b64encode(Path(f"{package}.minisig").read_bytes()).decode()
    package.write_bytes(package.read_bytes() + b"changed after signing")
    release = {"version": "1.0.5", "platforms": {"linux-x86_64": {
        "url": f"https://127.0.0.1:{PORT}/packages/e2e.run", "signature": signature}}}

    hold_check()
    server = subprocess.Popen([sys.executable, str(ROOT / "tests/update/release_server.py"), str(SERVER_DIR)],
                              env={**os.environ, "QV_PORT": str(PORT)}, stdout=subprocess.PIPE)
    home = tempfile.mkdtemp(prefix="qv-update-home-")
    try:
        check(server.stdout.readline().strip(), str(PORT).encode(), "release server port")
        # The answer is held until "Checking for updates..." has been seen: a delay of its own
        # may pass before a busy machine's page has drawn the message.
        routes({CHECK: {"text": json.dumps(release), "wait_for": RELEASED},
                "/packages/e2e.run": {"file": package.name}})
        with Program(home=home) as app:
            app.wait_for_page()
            wait_for_message(app, "Checking for updates...")
            release_check()
            wait_for_message(app, "Update is available, but the server did not provide a valid signature.")
            app.screenshot(str(OUT / "update-signature-refused.png"))
            status = app.execute(STATUS)
            check(status["downloadState"], "error", "stored state")
            check(status["errorKind"], "signature_missing", "stored error kind")
            check(status["lastKnownAvailableVersion"], "1.0.5", "stored available version")
            check("signature" in status["errorMessage"], True, "error detail names the signature")
            buttons = app.execute("return [...document.querySelectorAll('.update-actions button')].map(b => b.textContent)")
            check(buttons, ["Retry Download", "Check Again"], "buttons after the refused download")
            check(app.close_window(), 0, "exit code")

        hold_check()
        routes({CHECK: {"status": 204, "wait_for": RELEASED}})
        with Program(home=home) as app:
            app.wait_for_page()
            wait_for_message(app, "Checking for updates...")
            check(wait_for(app, "return [...document.querySelectorAll('.update-meta-row span')].map(s => s.textContent).find(t => t.startsWith('Available: '))"),
                  "Available: 1.0.5", "the stored offer survives the restart")
            release_check()
            wait_for_message(app, "Quorvanel is up to date on version 1.0.4.")
            app.screenshot(str(OUT / "update-up-to-date.png"))
            check(app.execute(STATUS)["downloadState"], "up-to-date", "stored state after the second check")
            check(app.close_window(), 0, "exit code")
        requests = (SERVER_DIR / "requests.log").read_text()
        check(f"{CHECK}?current_version=1.0.4&target=linux&arch=x86_64" in requests, True,
              "the check's query")
    finally:
        server.terminate()
        server.wait(timeout=10)
    print("update banner: ok")


if __name__ == "__main__":
    main()
