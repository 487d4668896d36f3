#!/usr/bin/env bash
# Measures the Disk Scan page on an optimised build under Xvfb with a folder of 100,000 files:
# the click on the folder's row to its rows on screen (scan_directory, the reply through the
# bridge, the page drawing), the longest gap between the page's frames meanwhile, the time of
# a bare scan_directory call through the bridge, and the web process's resident memory growth.
# Each run also times the folder walk alone (bench/scan_directory_walk on the same folder, just
# before the click) and gives click to rows as a multiple of it.
# The program runs in a mount namespace of its own with the fixture bind-mounted, so the fixture
# is one of its volumes; it first waits for the page's scan of the first volume to end.
# usage: tools/measure-disk-tree.sh [files] [runs]   (default 100000 files, 4 runs)
# QV_REAL_PROGRAM runs another build of the program instead (an older one, to compare with).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target quorvanel scan_directory_walk >/dev/null
export QV_REAL_PROGRAM="${QV_REAL_PROGRAM:-$here/build/linux-release/src/quorvanel}" QV_FILES="${1:-100000}" QV_RUNS="${2:-4}"
export QV_WALK="$here/build/linux-release/bench/scan_directory_walk"
exec xvfb-run -a -s "-screen 0 1280x900x24" python3 - <<'PY'
import os, shlex, statistics, subprocess, sys, tempfile, time
from pathlib import Path
sys.path.insert(0, "tests/e2e")
from qvdriver import Program, wait_for

def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            found += [int(c) for c in open(f"/proc/{pid}/task/{task}/children").read().split()]
        except OSError:
            pass
    return found

def web_process_rss_kib(pid):
    """Resident memory of the WebKit web processes below the program."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            status = dict(l.split(":", 1) for l in open(f"/proc/{p}/status"))
        except OSError:
            continue
        if status["Name"].strip().startswith("WebKitWebProces"):
            total += int(status.get("VmRSS", "0 kB").split()[0])
        todo += children(p)
    return total

# Clicks the row, then counts frames until the folder's rows are in the document and painted;
# the longest gap between frames is how long the window showed nothing new.
CLICK_TO_ROWS = """
    const done = arguments[arguments.length - 1];
    const name = arguments[0];
    const before = document.querySelectorAll('.folder-row').length;
    const row = Array.from(document.querySelectorAll('.folder-row'))
        .find(r => r.querySelector('.folder-name').textContent === name);
    let last = performance.now(), longest = 0;
    const start = last;
    row.click();
    const frame = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        const rows = document.querySelectorAll('.folder-row').length;
        if (rows > before) {
            // The frame that paints the rows counts towards the stall too.
            requestAnimationFrame(() => {
                const end = performance.now();
                done({ms: end - start, longest: Math.max(longest, end - last), rows});
            });
        } else {
            requestAnimationFrame(frame);
        }
    };
    requestAnimationFrame(frame);
"""

BARE_SCAN = """
    const done = arguments[arguments.length - 1];
    const start = performance.now();
    window.__QUORVANEL_IPC__.invoke('scan_directory', {path: arguments[0]}).then(
        v => done({ms: performance.now() - start, entries: v.length}),
        e => done({ms: -1, error: String(e)}));
"""

def walk_ms(folder):
    """The folder walk alone, as scan_directory does it: the median of three. In a session of its
    own, as the program is: with the kernel's autogroups a busy machine shares its processors
    out by session, and the walk should get the program's share, not that of this script's."""
    times = []
    for _ in range(3):
        out = subprocess.run([os.environ["QV_WALK"], str(folder)], check=True, capture_output=True,
                             text=True, start_new_session=True).stdout.split()
        times.append(float(out[out.index("seconds") + 1]) * 1000)
    return statistics.median(times)

files = int(os.environ["QV_FILES"])
with tempfile.TemporaryDirectory(prefix="qv-measure-") as tmp:
    fixture = Path(tmp) / "fixture"
    many = fixture / "many"
    many.mkdir(parents=True)
    for i in range(files):
        with open(many / f"f{i:06d}.bin", "wb") as f:
            f.truncate((i * 7919) % 100_003)  # sizes in a scrambled order, no data written
    mount = Path(tmp) / "mnt"
    mount.mkdir()
    # Without a GPU, Mesa's software GL compiles the compositor's shaders on first use and keeps
    # them in its shader cache, as it would in a user's cache folder: the first run starts with an
    # empty cache and is reported on its own, the later runs show a program started before.
    shaders = Path(tmp) / "mesa-shader-cache"
    inner = (f"mount --bind {shlex.quote(str(fixture))} {shlex.quote(str(mount))} && "
             f"MESA_SHADER_CACHE_DIR={shlex.quote(str(shaders))} "
             f"exec {shlex.quote(os.environ['QV_REAL_PROGRAM'])} \"$@\"")
    wrapper = Path(tmp) / "in-namespace.sh"
    wrapper.write_text("#!/bin/sh\n"
                       f"exec unshare -m --propagation private /bin/sh -c {shlex.quote(inner)} sh \"$@\"\n")
    wrapper.chmod(0o755)

    clicks, stalls, scans, growth, walks = [], [], [], [], []
    for run in range(int(os.environ["QV_RUNS"])):
        with Program(exe=str(wrapper)) as app:
            pid = app.program_pid()
            app.wait_for_page()
            app._session("POST", "/window/rect", {"width": 1200, "height": 800})
            app.execute("Array.from(document.querySelectorAll('.nav-label'))"
                        ".find(e => e.textContent === 'Disk Scan').click()")
            # The page scans the first volume (the root file system) at once: let it end first.
            wait_for(app, "return document.querySelector('.disk-tree-page') && "
                          "!document.body.textContent.includes('Scanning directory...')", 1800)
            app.execute("Array.from(document.querySelectorAll('.drive-card')).find(c => "
                        f"c.querySelector('.drive-letter').textContent === {str(mount)!r}).click()")
            wait_for(app, "return Array.from(document.querySelectorAll('.folder-name'))"
                          ".some(e => e.textContent === 'many')", 600)
            time.sleep(2)  # let the page settle before the baseline is read
            walk = walk_ms(many)
            before = web_process_rss_kib(pid)
            result = app.execute_async(CLICK_TO_ROWS, "many", timeout=600)
            time.sleep(2)
            after = web_process_rss_kib(pid)
            bare = app.execute_async(BARE_SCAN, str(mount / "many"), timeout=600)
            first = app.execute("return document.querySelectorAll('.folder-name')[1].textContent")
            clicks.append(result["ms"])
            stalls.append(result["longest"])
            scans.append(bare["ms"])
            growth.append((after - before) / 1024)
            walks.append(walk)
            print(f"run {run + 1}: click to rows {result['ms']:.0f} ms = "
                  f"{result['ms'] / walk:.2f} x the walk alone ({walk:.0f} ms), longest frame gap "
                  f"{result['longest']:.0f} ms, rows drawn {result['rows']}, first row {first}, "
                  f"bare scan_directory {bare['ms']:.0f} ms ({bare.get('entries')} entries), "
                  f"web process {before / 1024:.0f} -> {after / 1024:.0f} MiB, "
                  f"load average {os.getloadavg()[0]:.1f}")

print(f"{files} files, {len(clicks)} runs")
print(f"first run, empty shader cache: click to rows {clicks[0]:.0f} ms "
      f"({clicks[0] / walks[0]:.2f} x the walk), longest gap between frames {stalls[0]:.0f} ms")
later = slice(1, None) if len(clicks) > 1 else slice(None)
later_clicks, later_stalls, later_walks = clicks[later], stalls[later], walks[later]
ratios = [c / w for c, w in zip(later_clicks, later_walks)]
print(f"click to rows on screen, later runs: median {statistics.median(later_clicks):.0f} ms "
      f"(min {min(later_clicks):.0f}, max {max(later_clicks):.0f})")
print(f"folder walk alone (scan_directory_walk), later runs: median "
      f"{statistics.median(later_walks):.0f} ms")
print(f"click to rows as a multiple of the walk, later runs: median "
      f"{statistics.median(ratios):.2f} (min {min(ratios):.2f}, max {max(ratios):.2f})")
print(f"longest gap between frames meanwhile, later runs: median "
      f"{statistics.median(later_stalls):.0f} ms (max {max(later_stalls):.0f})")
print(f"scan_directory through the bridge alone: median {statistics.median(scans):.0f} ms")
print(f"web process memory growth: median {statistics.median(growth):.1f} MiB "
      f"(max {max(growth):.1f})")
PY
