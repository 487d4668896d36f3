"""The Defender page against the real program, with and without a powershell beside it.

Run under a display: xvfb-run -a python3 tests/e2e/defender_test.py
The program looks a tool up in its own folder first, so a copy of it is placed in a folder
with a stand-in powershell that answers the three Defender scripts and logs every start.
Without the stand-in (and no powershell on this machine) the page shows the runner's error.
Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import json
import os
import shutil
import stat
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from qvdriver import ROOT, Program, check, open_nav, wait_for  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"

STATUS = {"AntivirusSignatureLastUpdated": "2025-03-02T06:30:00.0000000Z",
          "RealTimeProtectionEnabled": False, "FullScanEndTime": None,
          "QuickScanEndTime": "2025-03-01T08:15:42.1234567Z",
          "AntivirusSignatureVersion": "1.421.1557.0", "AntivirusEnabled": True}
THREATS = [{"ThreatName": "Trojan:Win32/Wacatac.B!ml", "SeverityID": "5",
            "InitialDetectionTime": "2025-02-11T10:20:30.0000000Z", "CurrentThreatStatusID": "3"},
           {"ThreatName": "PUA:Win32/Presenoker", "SeverityID": "", "InitialDetectionTime": "",
            "CurrentThreatStatusID": "102"}]

# Answers by the cmdlet its script calls, as PowerShell would print the scripts' JSON.
STAND_IN = f"""#!{sys.executable}
import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "powershell.log"), "a") as log:
    log.write(json.dumps(sys.argv[1:]) + "\\n")
script = sys.argv[-1]
if "Get-MpComputerStatus" in script:
    print({json.dumps(json.dumps(STATUS, separators=(",", ":")))})
elif "Get-MpThreatDetection" in script:
    print({json.dumps(json.dumps(THREATS, separators=(",", ":")))})
elif "Start-MpScan" in script:
    print("Scan started")
else:
    sys.exit(1)
"""


def open_defender(app: Program) -> None:
    app.wait_for_page()
    app._session("POST", "/window/rect", {"width": 1200, "height": 900})
    open_nav(app, "Defender")
    # The screenshots show the sidebar's logo once it is decoded.
    wait_for(app, "return document.querySelector('.sidebar-logo')?.complete")
    app.execute_async("const done = arguments[0];"
                      "document.querySelector('.sidebar-logo').decode().then(() => done(true), () => done(false))")


LOADED = "return !!document.querySelector('.defender-grid')"

PAGE = """
    const text = s => document.querySelector(s)?.textContent ?? null;
    const cs = s => getComputedStyle(document.querySelector(s));
    const local = v => new Date(v).toLocaleString();
    return {
        subtitle: text('.page-subtitle'),
        headings: [...document.querySelectorAll('.defender-card h3')].map(h => h.textContent),
        shield: [document.querySelector('.shield-icon').className, text('.shield-icon')],
        realTime: text('.shield-info .text-muted'),
        details: [...document.querySelectorAll('.defender-details > div')].map(
            d => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]),
        expectedDates: [local(arguments[0]), local(arguments[1])],
        threats: [...document.querySelectorAll('.threat-row')].map(r => [
            r.querySelector('.threat-name').textContent, r.querySelector('.threat-info .text-muted').textContent,
            r.querySelector('.badge').className, r.querySelector('.threat-status').textContent]),
        expectedDetected: local(arguments[2]),
        severeColor: cs('.threat-severity-severe').color,
        unknownBackground: cs('.threat-severity-unknown').backgroundColor,
        columns: cs('.defender-grid').gridTemplateColumns.split(' ').length,
        threatsWidth: document.querySelector('.defender-threats').getBoundingClientRect().width,
        gridWidth: document.querySelector('.defender-grid').getBoundingClientRect().width,
        shieldSize: [cs('.shield-icon').width, cs('.shield-icon').height],
        scanButtons: [...document.querySelectorAll('.scan-btn')].map(b => [b.textContent, b.disabled]),
    }"""


def read_log(folder: Path) -> list[list[str]]:
    """The runs of this page's scripts; the Dashboard, shown first, runs scripts of its own."""
    log = folder / "powershell.log"
    runs = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []
    return [r for r in runs if r and (r[-1].startswith("\n") or r[-1].startswith("Start-MpScan"))]


def with_stand_in(folder: Path) -> None:
    program = folder / "quorvanel"
    shutil.copy2(os.environ.get("QV_PROGRAM") or ROOT / "build/linux/src/quorvanel", program)
    stand_in = folder / "powershell"
    stand_in.write_text(STAND_IN)
    stand_in.chmod(stand_in.stat().st_mode | stat.S_IXUSR)

    with Program(exe=str(program)) as app:
        open_defender(app)
        wait_for(app, LOADED, 60)
        seen = app.execute(PAGE, STATUS["QuickScanEndTime"], STATUS["AntivirusSignatureLastUpdated"],
                           THREATS[0]["InitialDetectionTime"])
        check(seen["subtitle"], "Real-time protection and scan controls.", "subtitle")
        check(seen["headings"], ["Protected", "Scan History", "Run Scan", "Recent Threats"], "cards")
        check(seen["shield"], ["shield-icon shield-ok", "\u2713"], "shield")
        check(seen["realTime"], "Real-time protection: Off", "real-time line")
        quick, updated = seen["expectedDates"]
        check(seen["details"], [["Last Quick Scan", quick], ["Last Full Scan", "Never"],
                                ["Definition Version", "1.421.1557.0"], ["Definitions Updated", updated]],
              "scan history")
        check(seen["threats"], [
            ["Trojan:Win32/Wacatac.B!ml", seen["expectedDetected"], "badge threat-severity-severe", "Quarantined"],
            ["PUA:Win32/Presenoker", "Never", "badge threat-severity-unknown", "Unknown"]], "threat rows")
        check(seen["severeColor"], "rgb(255, 64, 112)", "severe badge colour")
        check(seen["unknownBackground"], "rgba(0, 0, 0, 0)", "unknown badge has no colour of its own")
        check(seen["columns"], 2, "grid columns")
        check(seen["threatsWidth"], seen["gridWidth"], "threats card spans the grid")
        check(seen["shieldSize"], ["56px", "56px"], "shield size")
        check(seen["scanButtons"], [["Quick Scan", False], ["Full Scan", False]], "scan buttons")
        app.screenshot(str(OUT / "defender.png"))

        # The scripts reached powershell whole, after the three switches.
        runs = read_log(folder)
        check(sorted(len(r) for r in runs), [4, 4], "two runs of four arguments")
        check({r[3][:14] for r in runs} | {tuple(r[:3]) for r in runs},
              {"\n        try {", ("-NoProfile", "-NonInteractive", "-Command")}, "switches and scripts")
        check(sorted(len(r[3].encode()) for r in runs), [799, 818], "script sizes")

        # A refused scan type starts no process.
        check(app.invoke("start_defender_scan", {"scanType": "Full"}),
              {"ok": False, "error": "Invalid scan type: Full. Use 'quick' or 'full'.", "type": "string"},
              "refused scan type")
        check(len(read_log(folder)), 2, "runs after the refused scan type")

        app.execute("document.querySelector('.scan-btn').click()")
        wait_for(app, "return document.querySelector('.scan-message')?.textContent === 'Scan started'", 60)
        scan = read_log(folder)[2]
        check(scan, ["-NoProfile", "-NonInteractive", "-Command",
                     "Start-MpScan -ScanType QuickScan -AsJob | Out-Null; Write-Output 'Scan started'"],
              "quick scan run")
        # The delayed reload asks both again; the message outlives it.
        deadline = time.monotonic() + 60
        while len(read_log(folder)) < 5:
            if time.monotonic() > deadline:
                raise AssertionError("no reload after the scan")
            time.sleep(0.1)
        wait_for(app, LOADED, 60)
        check(app.execute("return document.querySelector('.scan-message')?.textContent"), "Scan started",
              "scan message after the reload")
        app.screenshot(str(OUT / "defender-scanned.png"))
        check(app.close_window(timeout=120), 0, "exit code")


def without_stand_in() -> None:
    if shutil.which("powershell"):
        print("defender end-to-end: a powershell is on PATH here; the error view is not checked")
        return
    with Program() as app:
        open_defender(app)
        wait_for(app, "return !!document.querySelector('.defender-error')", 60)
        check(app.execute("return document.querySelector('.defender-error p').textContent"),
              "Failed to run powershell: program not found", "error text")
        check(app.execute("return document.querySelector('.page-subtitle').textContent"),
              "Could not retrieve Defender status.", "error subtitle")
        check(app.execute("return document.querySelector('.defender-grid')"), None, "cards hidden")
        app.screenshot(str(OUT / "defender-error.png"))
        check(app.execute("const b = document.querySelector('.defender-error button');"
                          "return [b.className, b.textContent]"), ["btn-primary", "Retry"], "retry button")
        check(app.close_window(timeout=120), 0, "exit code")


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="qv-defender-") as tmp:
        with_stand_in(Path(tmp))
    without_stand_in()
    print("defender end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
