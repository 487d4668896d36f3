"""The Dashboard against the real program: its figures, and a maintenance run with its steps.

Run under a display: xvfb-run -a python3 tests/e2e/dashboard_test.py
A stand-in powershell on PATH answers the scripts as Windows would on a protected machine with
two per-user startup programs. TEMP is the Temp folder under LOCALAPPDATA, as Windows sets it
up, and holds 101 MiB of files directly inside it (counted once) and a subfolder and a link
(not counted). Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from cleanup_test import check, wait_for  # noqa: E402
from qvdriver import Program  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"
MIB = 1 << 20

POWERSHELL = """#!/bin/sh
case "$4" in
  *Start-MpScan*) echo "Scan started" ;;
  *Get-PhysicalDisk*) echo "QEMU HARDDISK: Healthy" ;;
  *Get-MpComputerStatus*) printf 'True\\r\\n' ;;
  *ValueCount*) echo 2 ;;
  *) echo "unexpected script" >&2; exit 1 ;;
esac
"""

CARDS = """return Array.from(document.querySelectorAll('.quick-card')).map(c => [
    c.querySelector('.quick-card-label').textContent, c.querySelector('.quick-card-value').textContent])"""

STEPS = """return Array.from(document.querySelectorAll('.maint-step')).map(r => [
    r.className, r.querySelector('.maint-step-icon').textContent,
    r.querySelector('.maint-step-name').textContent, r.querySelector('.maint-step-detail').textContent])"""


def expected_disk(volumes: list[dict]) -> tuple[str, int, list[str]]:
    """The disk card's text, the points the fullest volume takes off, and the low-space list."""
    text, highest, low = "--", 0.0, []
    for v in volumes:
        total, free = v["totalBytes"], v["freeBytes"]
        if total == 0:
            continue
        p = (total - free if total > free else 0) / total * 100
        if text == "--":
            text = f"{free / 2 ** 30:.1f} GB free"
        highest = max(highest, p)
        if p > 90:
            low.append(f"{v['mountPoint'].replace(chr(92), '')} at {p:.0f}%")
    points = 30 if highest > 95 else 15 if highest > 90 else 5 if highest > 85 else 0
    return text, points, low


def make_fixture(local: Path, outside: Path) -> Path:
    temp = local / "Temp"
    (temp / "sub").mkdir(parents=True)
    outside.mkdir()
    with open(temp / "big.tmp", "wb") as f:
        f.truncate(101 * MIB)
    (temp / "sub" / "inner.bin").write_bytes(b"x" * 8192)
    (outside / "keep.txt").write_bytes(b"k" * 4096)
    (temp / "link").symlink_to(outside, target_is_directory=True)
    return temp


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="qv-dashboard-") as tmp:
        tools = Path(tmp) / "tools"
        tools.mkdir()
        (tools / "powershell").write_text(POWERSHELL)
        (tools / "powershell").chmod(0o755)
        local = Path(tmp) / "Local"
        outside = Path(tmp) / "Outside"
        temp = make_fixture(local, outside)
        env = {"TEMP": str(temp), "LOCALAPPDATA": str(local),
               "PATH": f"{tools}{os.pathsep}{os.environ.get('PATH', '')}"}
        with Program(env=env) as app:
            app.wait_for_page()
            app._session("POST", "/window/rect", {"width": 1200, "height": 760})
            volumes = app.invoke("get_disk_overview")["value"]
            disk_text, disk_points, low = expected_disk(volumes)

            score = wait_for(app, """const v = document.querySelector('.score-text .text-muted').textContent;
                return v !== 'Analyzing...' && document.querySelector('.health-score-number').textContent""")
            check(int(score), 100 - disk_points - 5, "health score")
            check(app.execute(CARDS), [["Defender Status", "Protected"], ["Disk Usage", disk_text],
                                       ["Startup Programs", "2"], ["Cleanup Status", "101 MB of temp files"]],
                  "quick cards")
            # The arc has swept to its place once its transition has run.
            app.execute_async("setTimeout(arguments[0], 900)")
            app.screenshot(str(OUT / "dashboard-figures.png"))

            app.execute("document.querySelector('.page-action button').click()")
            wait_for(app, "return document.querySelector('.modal-content h2')?.textContent === 'Maintenance Complete'",
                     timeout=120)
            check(app.execute(STEPS), [
                ["maint-step maint-step-ok", "\u2713", "Windows Defender Quick Scan", "Scan started"],
                ["maint-step maint-step-ok", "\u2713", "Temp File Cleanup", "Freed 101 MB"],
                ["maint-step maint-step-warning", "!", "Disk Usage Check", "Low space: " + ", ".join(low)] if low
                else ["maint-step maint-step-ok", "\u2713", "Disk Usage Check", "All drives have adequate free space."],
                ["maint-step maint-step-ok", "\u2713", "Disk Health Check", "QEMU HARDDISK: Healthy"],
            ], "maintenance steps")
            freed = app.execute("return document.querySelector('.maintenance-summary span').textContent")
            check(freed, "Freed 101.0 MB", "freed size")
            took = app.execute("return document.querySelector('.maintenance-summary .text-muted').textContent")
            if not (took.startswith("Completed in ") and took.endswith("s")):
                raise AssertionError(f"duration line: {took!r}")
            check(sorted(os.listdir(temp)), ["link"], "temp folder after the run")
            check((outside / "keep.txt").stat().st_size, 4096, "the link's target after the run")
            app.screenshot(str(OUT / "dashboard-maintenance.png"))

            app.execute("Array.from(document.querySelectorAll('.modal-content button'))"
                        ".find(b => b.textContent === 'Done').click()")
            wait_for(app, "return !document.querySelector('.modal-backdrop')")
            after = wait_for(app, """const c = document.querySelectorAll('.quick-card-value')[3].textContent;
                return c === 'System looks clean' && document.querySelector('.health-score-number').textContent""")
            check(int(after), 100 - disk_points, "health score after the run")
            app.execute_async("setTimeout(arguments[0], 900)")
            app.screenshot(str(OUT / "dashboard-after.png"))
            check(app.close_window(), 0, "exit code")
    print("dashboard end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
