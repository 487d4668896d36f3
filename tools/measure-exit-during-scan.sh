#!/usr/bin/env bash
# Measures how long the program takes to end after its window is closed, in three cases:
#   settled   the page idle, 10 s after start;
#   drawing   2 s after start, while the page still draws its first transitions;
#   scanning  the Disk Scan page's walk of the root file system still running, 10 s after start.
# usage: tools/measure-exit-during-scan.sh [build folder=build/linux] [runs=3]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
build=${1:-build/linux}
export QV_PROGRAM="$here/$build/src/quorvanel" QV_RUNS="${2:-3}"
exec xvfb-run -a -s "-screen 0 1280x900x24" python3 - <<'PY'
import os, statistics, sys, threading, time
sys.path.insert(0, "tests/e2e")
from qvdriver import Program, wait_for

def ended(pid):
    try:
        return open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True

def close_and_time(app):
    """Seconds from the close request to the program's end (the driver answers only then)."""
    pid = app.program_pid()
    started = time.monotonic()
    threading.Thread(target=lambda: app.close_window(600), daemon=True).start()
    while not ended(pid):
        if time.monotonic() - started > 600:
            return None
        time.sleep(0.005)
    return time.monotonic() - started

results = {"settled": [], "drawing": [], "scanning": []}
for run in range(int(os.environ["QV_RUNS"])):
    for case in results:
        with Program() as app:
            app.wait_for_page()
            wait_for(app, "return document.querySelector('.nav-label')", 300)
            if case == "drawing":
                time.sleep(2)
            else:
                time.sleep(10)
            note = ""
            if case == "scanning":
                app.execute("Array.from(document.querySelectorAll('.nav-label'))"
                            ".find(e => e.textContent === 'Disk Scan').click()")
                wait_for(app, "return document.body.textContent.includes('Scanning directory...')", 300)
                time.sleep(1)
                if not app.execute("return document.body.textContent.includes('Scanning directory...')"):
                    note = " (the scan had already ended)"
            seconds = close_and_time(app)
            app.wait_for_exit(600)
            results[case].append(seconds)
            print(f"run {run + 1} {case}: ended {seconds:.2f} s after the close, exit code {app.exit_code}{note}")
for case, values in results.items():
    print(f"{case}: median {statistics.median(values):.2f} s, max {max(values):.2f} s over {len(values)} runs")
PY
