"""The Network page against the real program: the machine's own adapters, then stand-in tools.

Run under a display: xvfb-run -a python3 tests/e2e/network_test.py
First without any Windows tool: the adapters are the machine's own, every diagnosis check fails
with the runner's not-found text. Then with stand-ins (copies of tests/fake_tool) on PATH as
powershell, ipconfig.exe, ping.exe and nslookup.exe, plus a decoy `ping` standing for Linux's
own, which must never run. No stand-in touches the network. Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cleanup_test import check, wait_for  # noqa: E402
from qvdriver import ROOT, Program, open_nav  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"
FAKE_TOOL = Path(os.environ.get("QV_FAKE_TOOL") or ROOT / "build/linux/tests/fake_tool/fake_tool")

PING_REPORT = ("Pinging 127.0.0.1 with 32 bytes of data:\r\nReply from 127.0.0.1: bytes=32 time<1ms TTL=128"
               "\r\n\r\nPing statistics for 127.0.0.1:\r\n    Packets: Sent = 1, Received = 1, Lost = 0 (0% loss)")
TIMED_OUT = "Pinging {0} with 32 bytes of data:\r\nRequest timed out.\r\n\r\nPing statistics for {0}:"


def place(folder: Path, name: str, answers: list[dict]) -> None:
    """A stand-in `name` answering per argument content; the fixture sits beside it."""
    target = folder / name
    shutil.copy(FAKE_TOOL, target)
    records = b""
    for answer in answers:
        for key in ("when", "stdout", "stderr", "exit"):
            value = str(answer.get(key, "0" if key == "exit" else "")).encode()
            records += key.encode() + b" " + str(len(value)).encode() + b"\n" + value + b"\n"
    target.with_suffix(".fixture").write_bytes(records)


def real_adapters() -> list[str]:
    names = []
    for entry in sorted(Path("/sys/class/net").iterdir()):
        flags = int((entry / "flags").read_text(), 16)
        address = (entry / "address").read_text().strip()
        if flags & 1 and address and set(address) - {"0", ":"}:
            names.append(entry.name)
    return names


def open_network_page(app: Program) -> None:
    app.wait_for_page()
    app._session("POST", "/window/rect", {"width": 1200, "height": 900})
    open_nav(app, "Network")
    wait_for(app, "return document.querySelector('.network-page')", 180)


DETAILS = """return Array.from(document.querySelectorAll('.network-details div')).map(
    d => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])"""
ADAPTERS = """return Array.from(document.querySelectorAll('.adapter-row')).map(
    r => [r.querySelector('.adapter-name').textContent, r.querySelector('.adapter-stats').textContent])"""
CHECKS = """return Array.from(document.querySelectorAll('.diag-step')).map(s => [
    s.classList.contains('diag-pass'), s.querySelector('.diag-name').textContent,
    s.querySelector('.diag-detail').textContent])"""


def press(app: Program, label: str) -> None:
    app.execute("Array.from(document.querySelectorAll('.network-actions button'))"
                f".find(b => b.textContent === {label!r}).click()")
    wait_for(app, "return Array.from(document.querySelectorAll('.network-actions button'))"
                  ".every(b => !b.disabled)", 180)


def without_tools() -> None:
    with tempfile.TemporaryDirectory(prefix="qv-no-tools-") as empty:
        # Only folders without powershell or the Windows tools' stand-ins.
        with Program(env={"PATH": f"{empty}:/usr/bin:/bin"}) as app:
            open_network_page(app)
            check(app.execute(DETAILS), [["Local IP", "Unknown"], ["DNS Servers", "Unknown"]],
                  "connection info without PowerShell")
            shown = app.execute(ADAPTERS)
            check(sorted(name for name, _ in shown), real_adapters(), "the machine's adapters")
            for name, stats in shown:
                if not re.fullmatch(r"\u2193 \d+(\.\d+)? (B|KB|MB|GB) \u00a0 \u2191 \d+(\.\d+)? (B|KB|MB|GB)", stats):
                    raise AssertionError(f"counters of {name}: {stats!r}")
            press(app, "Diagnose")
            check(app.execute(CHECKS), [
                [False, "Loopback (127.0.0.1)", "Failed to run ping: program not found"],
                [False, "Internet (127.0.0.2)", "Failed to run ping: program not found"],
                [False, "DNS Resolution (localhost)", "Failed to run nslookup: program not found"],
                [False, "HTTPS (localhost)", "Failed to run powershell: program not found"],
            ], "diagnosis without tools")
            press(app, "Speed Test")
            check(app.execute("return document.querySelector('.action-output')?.textContent"),
                  "Speed test failed: program not found", "speed test without PowerShell")
            app.screenshot(str(OUT / "network-real.png"))
            check(app.close_window(timeout=180), 0, "exit code")


def with_stand_ins() -> None:
    with tempfile.TemporaryDirectory(prefix="qv-net-tools-") as tmp:
        tools, decoys = Path(tmp) / "tools", Path(tmp) / "decoys"
        tools.mkdir()
        decoys.mkdir()
        place(tools, "powershell", [
            {"when": "Get-NetIPAddress", "stdout": "192.168.1.20\r\n"},
            {"when": "Get-DnsClientServerAddress", "stdout": "192.168.1.1,192.168.1.2\r\n"},
            {"when": "IsInRole", "stdout": "False\r\n"},
            {"when": "Get-NetRoute", "stdout": "192.168.1.1\r\n"},
            {"when": "Content.Length", "stdout": "1048576\r\n"},
            {"when": "Invoke-WebRequest", "stderr": "Unable to connect to the remote server\r\n", "exit": 1},
        ])
        place(tools, "ping.exe", [
            {"when": "127.0.0.1", "stdout": PING_REPORT + "\r\n"},
            {"when": "192.168.1.1", "stdout": TIMED_OUT.format("192.168.1.1"), "exit": 1},
            {"when": "127.0.0.2", "stdout": TIMED_OUT.format("127.0.0.2"), "exit": 1},
        ])
        place(tools, "nslookup.exe", [
            {"stdout": "Server:  UnKnown\r\n\r\n*** UnKnown can't find localhost: Non-existent domain", "exit": 1}])
        place(tools, "ipconfig.exe", [
            {"stdout": "\r\nWindows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.\r\n"}])
        place(decoys, "ping", [{"stdout": "linux ping ran"}])
        with Program(env={"PATH": f"{tools}:{decoys}:/usr/bin:/bin"}) as app:
            open_network_page(app)
            check(app.execute(DETAILS), [["Local IP", "192.168.1.20"], ["DNS Servers", "192.168.1.1, 192.168.1.2"]],
                  "connection info from the stand-in")

            press(app, "Flush DNS")
            check(app.execute("return document.querySelector('.action-output').textContent"),
                  "Windows IP Configuration\r\n\r\nSuccessfully flushed the DNS Resolver Cache.", "flush output")
            press(app, "Reset Adapter")
            check(app.execute("return document.querySelector('.action-output').textContent"),
                  "This operation requires administrator privileges. Please restart Quorvanel as administrator.",
                  "reset without rights")
            press(app, "Speed Test")
            check(app.execute("return document.querySelector('.action-output')"), None, "output box after speed test")
            check(app.execute("return document.querySelector('.speed-unit').textContent"), "Mbps", "speed unit")
            line = app.execute("return document.querySelector('.speed-result-card p').textContent")
            if not re.fullmatch(r"Downloaded 1\.0 MB in \d+\.\ds", line):
                raise AssertionError(f"speed line: {line!r}")
            press(app, "Diagnose")
            checks = app.execute(CHECKS)
            check(checks, [
                [True, "Loopback (127.0.0.1)", PING_REPORT],
                [False, "Gateway (192.168.1.1)", TIMED_OUT.format("192.168.1.1")],
                [False, "Internet (127.0.0.2)", TIMED_OUT.format("127.0.0.2")],
                [False, "DNS Resolution (localhost)",
                 "Server:  UnKnown\r\n\r\n*** UnKnown can't find localhost: Non-existent domain"],
                [False, "HTTPS (localhost)", "Unable to connect to the remote server"],
            ], "diagnosis with stand-ins")
            check(app.execute("return document.querySelectorAll('.speed-result-card').length"), 1,
                  "speed card kept beside the diagnosis")
            app.execute("window.scrollTo(0, document.body.scrollHeight)")
            app.screenshot(str(OUT / "network-stand-ins.png"))
            check(app.close_window(timeout=180), 0, "exit code")


def main() -> int:
    if not FAKE_TOOL.exists():
        raise AssertionError(f"no stand-in tool at {FAKE_TOOL}")
    without_tools()
    with_stand_ins()
    print("network end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
