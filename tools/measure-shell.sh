#!/usr/bin/env bash
# Measures the shell on an optimised build under Xvfb: process start to the page's first paint,
# resident memory of the program with its WebKit processes, and one bridge call's round trip.
# usage: tools/measure-shell.sh [runs]   (default 5 starts)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target quorvanel -j4 >/dev/null
export QV_PROGRAM="$here/build/linux-release/src/quorvanel" QV_RUNS="${1:-5}"
exec xvfb-run -a -s "-screen 0 1280x900x24" python3 - <<'PY'
import os, statistics, sys, time
sys.path.insert(0, "tests/e2e")
from qvdriver import Program

TICKS = os.sysconf("SC_CLK_TCK")
BOOT = next(int(l.split()[1]) for l in open("/proc/stat") if l.startswith("btime"))

def started_at(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return BOOT + int(fields[19]) / TICKS  # field 22: start time in clock ticks after boot

def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            found += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
        except OSError:
            pass
    return found

def tree_rss_kib(pid):
    total, todo, names = 0, [pid], []  # names: "process RSS-MiB"
    while todo:
        p = todo.pop()
        try:
            status = dict(l.split(":", 1) for l in open(f"/proc/{p}/status"))
            kib = int(status.get("VmRSS", "0 kB").split()[0])
            total += kib
            names.append(f"{status['Name'].strip()} {kib / 1024:.0f} MiB")
        except OSError:
            continue
        todo += children(p)
    return total, names

# WebKit coarsens performance.now() to whole milliseconds, so each of the 1,000 samples is the
# mean of a batch of 20 calls made one after another.
ROUND_TRIP = """
    const done = arguments[arguments.length - 1];
    const ipc = window.__QUORVANEL_IPC__;
    (async () => {
        const samples = [];
        for (let i = 0; i < 1000; i++) {
            const t = performance.now();
            for (let j = 0; j < 20; j++) {
                try { await ipc.invoke(arguments[0], {}); } catch (e) {}
            }
            samples.push((performance.now() - t) / 20);
        }
        samples.sort((a, b) => a - b);
        done([samples[500], samples[990]]);
    })();
"""

paints, rss = [], []
for run in range(int(os.environ["QV_RUNS"])):
    with Program() as app:
        pid = app.program_pid()
        app.wait_for_page()
        paint = None
        for _ in range(100):
            paint = app.execute("""const e = performance.getEntriesByType('paint');
                return e.length ? performance.timeOrigin + e[0].startTime : null""")
            if paint:
                break
            time.sleep(0.05)
        if paint:
            paints.append(paint / 1000 - started_at(pid))
        time.sleep(3)  # the dashboard settles
        kib, names = tree_rss_kib(pid)
        rss.append(kib)
        if run == 0:
            shell_rt = app.execute_async(ROUND_TRIP, "plugin:app|version", timeout=120)
            dispatched = "get_disk_overview"
            dispatch_rt = app.execute_async(ROUND_TRIP, dispatched, timeout=120)
            print("processes measured (first start):", ", ".join(sorted(names)))
        app.close_window()

if paints:
    print(f"start to first paint: median {statistics.median(paints) * 1000:.0f} ms "
          f"(min {min(paints) * 1000:.0f}, max {max(paints) * 1000:.0f}; {len(paints)} starts)")
else:
    print("start to first paint: the page reported no paint entry")
print(f"resident memory, program + WebKit processes: median {statistics.median(rss) / 1024:.1f} MiB "
      f"(min {min(rss) / 1024:.1f}, max {max(rss) / 1024:.1f})")
print(f"round trip plugin:app|version (shell only): median {shell_rt[0] * 1000:.0f} us, "
      f"p99 {shell_rt[1] * 1000:.0f} us")
print(f"round trip {dispatched} (through the dispatcher): median {dispatch_rt[0] * 1000:.0f} us, "
      f"p99 {dispatch_rt[1] * 1000:.0f} us")
PY
