"""The Disk Scan and Disk Health pages against the real program.

Run under a display: xvfb-run -a python3 tests/e2e/disk_test.py
The program runs in a mount namespace of its own in which a fixture folder is bind-mounted (seen
by nothing else on the machine), so it lists the fixture as one more volume; the tree it shows is checked against `du -sb`. This
machine has no PowerShell, so the Disk Health page shows the runner's error.
Screenshots go to tests/e2e/out/: an open folder nested two deep, and a long folder scrolled to
the bottom; then the same tree at twice the usual text size (the page's rem sizes follow the root
font size, as they follow a large-text setting): at its top and at the long folder's bottom.
A second volume holds a folder of files in long runs of one size, whose size texts wrap at 1.5
times the usual text size, so its rows come in long runs of one height: it is scrolled through to
the bottom and back, with screenshots at the bottom, the middle and the top.
A third holds a folder of a million files (QV_DISK_MANY), taller at a 32 px root font than WebKit
lays out (QV_DISK_MANY_FONTS: the sizes tried): a drag to the bottom, the scroll bar's middle and
the keys from the first row to the last and back, with screenshots at the top, middle and bottom.
"""
from __future__ import annotations

import json
import os
import shlex
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import qvdriver  # noqa: E402
from qvdriver import Program, check  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"

FIXTURE = {
    "big/a.bin": 300_000,
    "big/nested/b.bin": 123_456,
    "big/nested/deeper/c.txt": 777,
    "mid.dat": 50_000,
    "small/one.txt": 10,
    "small/two.txt": 20,
    "empty-file": 0,
}
# A folder longer than the panel, its files largest first from f300 down to f001.
LONG = {f"long/f{i:03}": i for i in range(1, 301)}


# Runs of files of about one size, largest first (sparse: the scan reads the files' sizes). At a
# 24 px root font the size texts of the first and third runs wrap in their column, the others do
# not. Each file is a byte smaller than the one before, so the names come in order.
RUNS = [(300, 50 * 1024 ** 2), (60, 5 * 1024 ** 2), (3000, 500 * 1024), (100, 500)]


def make_runs(root: Path) -> None:
    root.mkdir()
    index = 0
    for count, size in RUNS:
        for i in range(count):
            with open(root / f"f{index:06}", "wb") as f:
                f.truncate(size - i)
            index += 1


def make_fixture(root: Path, outside: Path) -> None:
    for name, size in {**FIXTURE, **LONG}.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"q" * size)
    (root / "hollow").mkdir()
    outside.mkdir()
    (outside / "huge.bin").write_bytes(b"h" * 900_000)
    (root / "big" / "link-out").symlink_to(outside, target_is_directory=True)


def du_bytes(path: Path) -> int:
    """du -sb without the folders' own sizes and without links below the top: what a scan counts."""
    total = int(subprocess.run(["du", "-sb", str(path)], check=True, capture_output=True,
                               text=True).stdout.split()[0])
    if path.is_dir() and not path.is_symlink():
        found = subprocess.run(["find", str(path), "-mindepth", "0", "(", "-type", "d", "-o",
                                "-type", "l", ")", "-printf", "%s\n"],
                               check=True, capture_output=True, text=True).stdout.split()
        total -= sum(int(s) for s in found)
    return total


def format_bytes(n: int) -> str:
    if n < 1024:
        return f"{n} B"
    if n < 1024 ** 2:
        return f"{n / 1024:.1f} KB"
    if n < 1024 ** 3:
        return f"{n / 1024 ** 2:.1f} MB"
    return f"{n / 1024 ** 3:.2f} GB"


def wait_for(app: Program, script: str, timeout: float = 120):
    return qvdriver.wait_for(app, script, timeout)


def open_page(app: Program, label: str) -> None:
    qvdriver.open_nav(app, label)


def can_mount() -> bool:
    try:
        return subprocess.run(["unshare", "-m", "--propagation", "private", "true"],
                              capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


CARDS = """return Array.from(document.querySelectorAll('.drive-card')).map(c => [
    c.querySelector('.drive-letter').textContent, c.querySelector('.drive-fs').textContent,
    c.classList.contains('drive-active')])"""

ROWS = """return Array.from(document.querySelectorAll('.tree-list .folder-row')).map(r => [
    r.querySelector('.folder-name').textContent, r.querySelector('.folder-size').textContent,
    r.querySelector('.folder-chevron').textContent])"""


# Every list holds FolderNodes only; each node its row, then its note or its children, in order.
SHAPE = """const faults = [];
for (const list of document.querySelectorAll('.tree-list, .folder-children')) {
  for (const node of list.children) {
    const parts = Array.from(node.children).map(c => c.tagName + '.' + c.classList[0]);
    const rest = parts.slice(1).map(p => ['DIV.folder-loading', 'DIV.folder-children', 'DIV.folder-empty'].indexOf(p));
    if (node.tagName !== 'DIV' || node.className !== 'folder-node' || parts[0] !== 'BUTTON.folder-row'
        || rest.includes(-1) || rest.some((r, i) => i > 0 && r <= rest[i - 1]))
      faults.push(node.outerHTML.slice(0, 120));
  }
}
return faults;"""

# Each drawn node as the browser lays it out: name, depth of its list, indent, bottom border,
# whether it is its list's last child, and the row's height.
NODES = """return Array.from(document.querySelectorAll('.folder-node')).map(n => {
  const row = n.querySelector(':scope > .folder-row');
  const style = getComputedStyle(n);
  return [row.querySelector('.folder-name').textContent, row.style.paddingLeft,
          style.borderBottomStyle + ' ' + style.borderBottomWidth, n === n.parentElement.lastElementChild,
          row.getBoundingClientRect().height];
});"""

# Rows and notes whose text does not fit them (a part of it, or its glyphs, reaching outside the
# box, or content taller than the box), and parts that start above the end of the one before:
# in the document's order each part is drawn below the last.
UNFIT = """const faults = [];
const parts = Array.from(document.querySelectorAll('.folder-row, .folder-loading, .folder-empty'));
const boxes = parts.map(p => p.getBoundingClientRect());
parts.forEach((part, i) => {
  const box = boxes[i];
  const name = part.querySelector('.folder-name')?.textContent ?? part.textContent;
  if (part.scrollHeight > part.clientHeight) faults.push(`${name}: ${part.scrollHeight} px of content in ${part.clientHeight}`);
  const text = document.createRange();
  text.selectNodeContents(part);
  for (const r of [text.getBoundingClientRect(), ...Array.from(part.querySelectorAll('*'), c => c.getBoundingClientRect())]) {
    if (r.height > 0 && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5))
      faults.push(`${name}: text at ${r.top}-${r.bottom} out of ${box.top}-${box.bottom}`);
  }
  if (i > 0 && box.top < boxes[i - 1].bottom - 0.5) faults.push(`${name} starts within the part above`);
});
return faults;"""

# Points of the panel's visible area, from just below its top to just above its bottom, under
# which there is neither a row, nor a note, nor a node's border: a blank band. The panel is
# brought into the window first, as points outside it hit nothing.
BLANK_POINTS = """const panel = document.querySelector('.tree-container');
panel.scrollIntoView({block: 'nearest'});
const box = panel.getBoundingClientRect();
const list = panel.querySelector('.tree-list').getBoundingClientRect();
const from = Math.max(box.top + 1, list.top + 4), to = Math.min(box.bottom - 1, list.bottom - 4);
const blank = [];
for (let y = from + 0.5; y < to; y += 4) {
  const hit = document.elementFromPoint(box.left + box.width / 2, y);
  if (!hit || !(hit.closest('.folder-row, .folder-loading, .folder-empty') || hit.classList.contains('folder-node')))
    blank.push(Math.round(y - box.top));
}
return blank;"""


def check_tree_drawn(app: Program, what: str) -> None:
    settle(app)
    check(app.execute(SHAPE), [], f"{what}: the tree's nesting")
    faults = [n for n in app.execute(NODES) if n[2] != ("none 0px" if n[3] else "solid 1px")]
    check(faults, [], f"{what}: a border under every node but each list's last")
    check(app.execute(UNFIT), [], f"{what}: each row's and note's text within it, no part over another")
    check(app.execute(BLANK_POINTS), [], f"{what}: heights in the panel with nothing drawn")


def settle(app: Program) -> None:
    """Two frames: a scroll or a new size is measured in one and drawn by the next."""
    app.execute_async("const done = arguments[arguments.length - 1];"
                      "requestAnimationFrame(() => requestAnimationFrame(() => done(true)))")


def scroll_panel(app: Program, to: str) -> None:
    app.execute(f"const p = document.querySelector('.tree-container'); p.scrollTop = {to}")


# The last row drawn ends on the top list's bottom padding, and the list on the panel's bottom.
BOTTOM_GAPS = """const rows = document.querySelectorAll('.folder-row');
const last = rows[rows.length - 1].closest('.folder-node').getBoundingClientRect().bottom;
const list = document.querySelector('.tree-list').getBoundingClientRect().bottom;
const panel = document.querySelector('.tree-container').getBoundingClientRect().bottom;
return [Math.round(list - last), Math.round(panel - list)]"""


def click_row(app: Program, name: str) -> None:
    app.execute("Array.from(document.querySelectorAll('.folder-row'))"
                f".find(r => r.querySelector('.folder-name').textContent === {name!r}).click()")


def check_disk_scan(app: Program, mount: Path | None, root: Path) -> None:
    """`mount` is where the program sees the fixture; the test reads it at `root`."""
    open_page(app, "Disk Scan")
    wait_for(app, "return document.querySelector('.disk-tree-page')")
    overview = app.invoke("get_disk_overview")
    check(overview["ok"], True, "volume list")
    volumes = overview["value"]
    cards = app.execute(CARDS)
    check([c[:2] for c in cards], [[v["mountPoint"], v["fsType"]] for v in volumes],
          "cards: this machine's volumes in list order, mount points as Linux writes them")
    check("/" in [c[0] for c in cards], True, "the root file system is listed")
    check(cards[0][2], True, "the first volume is selected at once")
    if mount is None:
        print("disk end-to-end: no mount namespace here, the fixture tree is not checked")
        app.screenshot(str(OUT / "disk-scan.png"))
        return

    app.execute("Array.from(document.querySelectorAll('.drive-card'))"
                f".find(c => c.querySelector('.drive-letter').textContent === {str(mount)!r}).click()")
    wait_for(app, "return document.querySelector('.tree-list .folder-row')")
    check([c[0] for c in app.execute(CARDS) if c[2]], [str(mount)], "the fixture's card is selected")

    top = sorted((p for p in root.iterdir()), key=lambda p: p.name)
    expected = sorted(((p.name, du_bytes(p), p.is_dir()) for p in top), key=lambda e: -e[1])
    scanned = app.invoke("scan_directory", {"path": str(mount)})["value"]
    check(sorted((e["name"], e["sizeBytes"], e["isDir"]) for e in scanned),
          sorted(expected), "entry sizes against du -sb")
    check(app.execute(ROWS),
          [[e["name"], format_bytes(e["sizeBytes"]), "\u25B8" if e["isDir"] else " "] for e in scanned],
          "rows in the order received, largest first")

    click_row(app, "big")
    wait_for(app, "return document.querySelectorAll('.tree-list .folder-row').length > "
             f"{len(scanned)}")
    big = {e["name"]: e for e in app.invoke("scan_directory", {"path": str(mount / "big")})["value"]}
    check(big["nested"]["sizeBytes"], du_bytes(root / "big" / "nested"), "nested folder against du -sb")
    check(big["link-out"]["isDir"], False, "a link is not a folder")
    rows = app.execute(ROWS)
    check(rows[0], ["big", format_bytes(du_bytes(root / "big")), "\u25BE"], "opened folder")
    check([r[0] for r in rows[1:4]], ["a.bin", "nested", "link-out"], "children under their folder")
    check(app.execute("""return Array.from(document.querySelectorAll(
        '.tree-list > .folder-node:first-child > .folder-children > .folder-node > .folder-row .folder-name'))
        .map(e => e.textContent)"""), ["a.bin", "nested", "link-out"], "the children inside their folder's node")
    click_row(app, "nested")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'deeper')")
    click_row(app, "deeper")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'c.txt')")
    click_row(app, "hollow")
    wait_for(app, "return document.querySelector('.folder-empty')?.textContent === 'Empty or access denied'")
    nodes = {n[0]: n for n in app.execute(NODES)}
    check([nodes[name][1] for name in ["big", "nested", "deeper", "c.txt"]], ["12px", "30px", "48px", "66px"],
          "indents by depth")
    check_tree_drawn(app, "nested open folders")
    app.screenshot(str(OUT / "disk-scan-nested.png"))

    # A folder longer than the panel, scrolled to the bottom: the rows drawn end exactly where the
    # lists' padding says the tree ends.
    click_row(app, "big")
    click_row(app, "long")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'f300')")
    check_tree_drawn(app, "a long folder opened")
    scroll_panel(app, "p.scrollHeight")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'f001')")
    long_rows = app.execute("""return Array.from(document.querySelectorAll(
        '.folder-node > .folder-children > .folder-node > .folder-row .folder-name')).map(e => e.textContent)""")
    check(long_rows[-1], "f001", "the long folder's smallest file last")
    check(len(long_rows) < 100, True, f"only the rows in view drawn: {len(long_rows)} of 300")
    check(app.execute(BOTTOM_GAPS), [4, 1], "the last row on the list's bottom padding, the list's bottom on the panel's")
    check_tree_drawn(app, "the long folder's bottom")
    app.screenshot(str(OUT / "disk-scan-long-bottom.png"))
    check_larger_text(app)


def check_larger_text(app: Program) -> None:
    """The tree as drawn above, then with the root font at twice the usual size: the rows drawn
    grow with their text and the tree follows, at its top, in the middle and at its bottom."""
    usual = app.execute("return document.querySelector('.folder-row').getBoundingClientRect().height")
    app.execute("document.documentElement.style.fontSize = '32px'")
    wait_for(app, f"return document.querySelector('.folder-row').getBoundingClientRect().height > {usual + 10}")
    check_tree_drawn(app, "larger text, at once")
    scroll_panel(app, "0")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'big')")
    click_row(app, "big")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'nested')")
    click_row(app, "nested")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'deeper')")
    check_tree_drawn(app, "larger text, the tree's top")
    app.execute("document.querySelector('.tree-container').scrollIntoView({block: 'end'})")
    app.screenshot(str(OUT / "disk-scan-large-top.png"))
    # The rows placed from their measured height: the middle of the long folder has its rows
    # drawn, and its end lands on the list's padding.
    scroll_panel(app, "p.scrollHeight / 2")
    check_tree_drawn(app, "larger text, the middle")
    scroll_panel(app, "p.scrollHeight")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'f001')")
    check_tree_drawn(app, "larger text, the bottom")
    check(app.execute(BOTTOM_GAPS), [4, 1], "larger text: the last row on the list's bottom padding")
    app.execute("document.querySelector('.tree-container').scrollIntoView({block: 'end'})")
    app.screenshot(str(OUT / "disk-scan-large-bottom.png"))
    app.execute("document.documentElement.style.fontSize = ''")


# Scrolls the panel by `step` pixels a time in one direction until it stops, two frames apart,
# noting the first row in view after each step, the window's errors and the rows' heights. The walk
# runs on in the page and leaves its outcome in window.__qvWalk: one script command held open for
# minutes on a busy machine has come back from the driver as "Could not parse script result".
WALK = """const step = arguments[0];
const state = window.__qvWalk = {finished: false};
const panel = document.querySelector('.tree-container');
const errors = [];
const onError = e => errors.push(String(e.message));
window.addEventListener('error', onError);
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r))));
const first = () => {
  const top = panel.getBoundingClientRect().top;
  const row = Array.from(panel.querySelectorAll('.folder-row')).find(r => r.getBoundingClientRect().bottom > top + 0.5);
  return row ? Number(row.querySelector('.folder-name').textContent.slice(1)) : -1;
};
// Measuring and the row on top's correction take frames of their own, more on a busy machine:
// a step counts once the scroll position, the content's height and the first row stay the same.
const settled = async () => {
  let last = '';
  for (let i = 0; i < 200; i++) {
    await frames();
    const now = [panel.scrollTop, panel.scrollHeight, first()].join();
    if (now === last) return;
    last = now;
  }
};
const heights = new Set();
const moves = [];
(async () => {
  let at = first();
  for (;;) {
    const from = panel.scrollTop;
    panel.scrollTop = from + step;
    await settled();
    if (panel.scrollTop === from) break;
    const now = first();
    moves.push([Math.round(from), at, now]);
    panel.querySelectorAll('.folder-row').forEach(r => heights.add(Math.round(r.getBoundingClientRect().height)));
    at = now;
  }
  window.removeEventListener('error', onError);
  state.result = {moves, errors, heights: Array.from(heights), drawn: panel.querySelectorAll('.folder-row').length,
                  height: panel.scrollHeight};
})().catch(e => { state.failed = String(e && e.stack || e); }).finally(() => { state.finished = true; });"""


def walk_panel(app: Program, step: int, what: str) -> dict:
    app.execute(WALK, step)
    wait_for(app, "return window.__qvWalk.finished", timeout=900)
    outcome = json.loads(app.execute("return JSON.stringify(window.__qvWalk)"))
    check(outcome.get("failed"), None, f"{what}: the walk ran to its end")
    walked = outcome["result"]
    check(walked["errors"], [], f"{what}: no error in the window")
    check(walked["drawn"] > 5, True, f"{what}: rows still drawn ({walked['drawn']})")
    most = abs(step) // (min(walked["heights"]) + 1) + 1
    jumps = [m for m in walked["moves"] if not 0 <= (m[2] - m[1]) * (1 if step > 0 else -1) <= most]
    check(jumps, [], f"{what}: the first row in view moves with the scroll, at most {most} rows a step")
    return walked


# The last row drawn, and whether it ends within the panel's visible area.
LAST_IN_VIEW = """const panel = document.querySelector('.tree-container').getBoundingClientRect();
const rows = document.querySelectorAll('.folder-row');
const last = rows[rows.length - 1];
const box = last.getBoundingClientRect();
return [last.querySelector('.folder-name').textContent, box.top >= panel.top && box.bottom <= panel.bottom + 0.5]"""


def check_runs(app: Program, mount: Path) -> None:
    """A folder whose rows come in long runs of one height at a 24 px root font, scrolled through
    to the bottom and back in steps."""
    app.execute("document.documentElement.style.fontSize = '24px'")
    app.execute("Array.from(document.querySelectorAll('.drive-card'))"
                f".find(c => c.querySelector('.drive-letter').textContent === {str(mount)!r}).click()")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'f000000')")
    check_tree_drawn(app, "runs of one height, the top")
    # One drag to the very bottom, with nearly every row not measured yet, shows the last rows.
    scroll_panel(app, "1e9")
    check_tree_drawn(app, "runs of one height, dragged to the bottom")
    check(app.execute(LAST_IN_VIEW), ["f003459", True], "the last file in view after one drag to the bottom")
    scroll_panel(app, "0")
    settle(app)
    down = walk_panel(app, 150, "runs of one height, scrolled down")
    check(len(set(down["heights"])), 2, f"rows of two heights: {down['heights']}")
    check(app.execute("return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'f003459')"),
          True, "the last file drawn at the bottom")
    check_tree_drawn(app, "runs of one height, the bottom")
    app.execute("document.querySelector('.tree-container').scrollIntoView({block: 'end'})")
    app.screenshot(str(OUT / "disk-scan-runs-bottom.png"))
    # Once every row has been measured, the tree's height holds.
    scroll_panel(app, "p.scrollHeight / 2")
    settle(app)
    check_tree_drawn(app, "runs of one height, the middle")
    app.screenshot(str(OUT / "disk-scan-runs-middle.png"))
    up = walk_panel(app, -450, "runs of one height, scrolled up")
    check(app.execute("return document.querySelector('.tree-container').scrollTop"), 0, "back at the top")
    check(abs(up["height"] - down["height"]) < 3 * max(down["heights"]), True,
          f"the tree's height once measured: {down['height']} then {up['height']}")
    check(app.execute(ROWS)[0][0], "f000000", "the first file on top")
    check_tree_drawn(app, "runs of one height, back at the top")
    app.screenshot(str(OUT / "disk-scan-runs-top.png"))
    app.execute("document.documentElement.style.fontSize = ''")


# A folder of this many files, of sizes one apart so the names come in order.
MANY = int(os.environ.get("QV_DISK_MANY", "1000000"))


def make_many(root: Path) -> None:
    root.mkdir()
    for i in range(MANY):
        with open(root / f"f{i:07}", "wb") as f:
            f.truncate(MANY - i)


KEYS = {"End": "\ue010", "Home": "\ue011", "PageDown": "\ue00f", "PageUp": "\ue00e",
        "ArrowDown": "\ue015", "ArrowUp": "\ue013"}


def press(app: Program, key: str) -> None:
    """A key pressed and let go on the focused element, as the user's keyboard sends it."""
    value = KEYS[key]
    app._session("POST", "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": [
        {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]})
    settle(app)


# The focused row's name, and whether it is drawn within the panel's visible area.
FOCUSED = """const row = document.activeElement?.closest('.folder-row');
if (!row) return [document.activeElement?.tagName ?? null, false];
const panel = document.querySelector('.tree-container').getBoundingClientRect();
const box = row.getBoundingClientRect();
return [row.querySelector('.folder-name').textContent, box.top >= panel.top - 0.5 && box.bottom <= panel.bottom + 0.5]"""

FIRST_IN_VIEW = """const panel = document.querySelector('.tree-container');
const top = panel.getBoundingClientRect().top;
const row = Array.from(panel.querySelectorAll('.folder-row')).find(r => r.getBoundingClientRect().bottom > top + 0.5);
return row.querySelector('.folder-name').textContent"""


def shown_by(app: Program, script: str, name: str | None, timeout: float = 120) -> None:
    """Waits until `script` (giving a row's name and whether it is in view) gives a row in view,
    the row `name` when one is given; on a timeout the check that follows tells what it gave."""
    wanted = "true" if name is None else f"r[0] === {name!r}"
    try:
        wait_for(app, f"const r = (() => {{ {script} }})(); return r[1] && {wanted}", timeout)
    except AssertionError:  # the check after it reports what was shown
        pass


def check_many(app: Program, mount: Path, font: str) -> None:
    """A folder of a million files at a large text size: taller than WebKit lays out, yet its
    last row is reached by a drag to the bottom and by End, its middle by the scroll bar's
    middle, and the keys keep the focus on a row from the first to the last and back."""
    last = f"f{MANY - 1:07}"
    app.execute(f"document.documentElement.style.fontSize = {font!r}")
    app.execute("Array.from(document.querySelectorAll('.drive-card'))"
                f".find(c => c.querySelector('.drive-letter').textContent === {str(mount)!r}).click()")
    wait_for(app, "return Array.from(document.querySelectorAll('.folder-name')).some(e => e.textContent === 'f0000000')",
             timeout=900)
    check_tree_drawn(app, f"{MANY} files at {font}, the top")
    height = app.execute("return document.querySelector('.tree-container').scrollHeight")
    row = app.execute("return document.querySelector('.folder-row').getBoundingClientRect().height")
    check(height < 33_554_431, True, f"{MANY} files at {font}: shown {height} px high, rows of {row} px")
    app.execute("document.querySelector('.tree-container').scrollIntoView({block: 'end'})")
    app.screenshot(str(OUT / f"disk-scan-many-{font}-top.png"))
    scroll_panel(app, "1e9")
    # The rows at the bottom are measured and the view corrected over a few frames, as many as
    # the machine takes: wait for the last file, then check what is drawn.
    shown_by(app, LAST_IN_VIEW, last)
    check_tree_drawn(app, f"{MANY} files at {font}, dragged to the bottom")
    check(app.execute(LAST_IN_VIEW), [last, True], f"{MANY} files at {font}: the last file in view at the bottom")
    app.screenshot(str(OUT / f"disk-scan-many-{font}-bottom.png"))
    scroll_panel(app, "(p.scrollHeight - p.clientHeight) / 2")
    check_tree_drawn(app, f"{MANY} files at {font}, the middle")
    middle = int(app.execute(FIRST_IN_VIEW)[1:])
    check(abs(middle - MANY // 2) < MANY // 50, True, f"{MANY} files at {font}: the middle shows f{middle:07}")
    app.screenshot(str(OUT / f"disk-scan-many-{font}-middle.png"))
    # Keyboard only: the first row to the last and back.
    scroll_panel(app, "0")
    settle(app)
    app.click(".folder-row[data-place='0']")
    for key, expected in [("PageDown", None), ("PageDown", None), ("End", last), ("ArrowUp", f"f{MANY - 2:07}"),
                          ("PageUp", None), ("Home", "f0000000"), ("ArrowDown", "f0000001")]:
        name, shown = app.execute(FOCUSED)
        press(app, key)
        shown_by(app, FOCUSED, expected)
        now, shown = app.execute(FOCUSED)
        check(shown, True, f"{font}, {key} from {name}: the focus on a row in view ({now})")
        if expected is not None:
            check(now, expected, f"{font}, {key} from {name}")
    check_tree_drawn(app, f"{MANY} files at {font}, by the keys")
    app.execute("document.documentElement.style.fontSize = ''")


def check_disk_health(app: Program) -> None:
    open_page(app, "Disk Health")
    wait_for(app, "return document.querySelector('.health-page')")
    direct = app.invoke("get_disk_health")
    check(direct["ok"], False, "get_disk_health without PowerShell")
    check("powershell" in direct["error"], True, f"the runner's error names the program: {direct['error']}")
    check(app.execute("return document.querySelector('.defender-error')?.textContent ?? null"),
          direct["error"], "error box")
    check(app.execute("return document.querySelector('.placeholder-text')?.textContent"),
          "No physical disks detected.", "no disks")
    warnings = app.invoke("get_disk_usage_warnings")["value"]
    check(app.execute("return document.querySelectorAll('.health-warning-banner').length"),
          len(warnings), "one banner per warning")
    app.screenshot(str(OUT / "disk-health.png"))


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="qv-disk-") as tmp:
        root = Path(tmp) / "fixture"
        root.mkdir()
        make_fixture(root, Path(tmp) / "outside")
        runs = Path(tmp) / "runs"
        make_runs(runs)
        many = Path(tmp) / "many"
        make_many(many)
        mount = None
        runs_mount = None
        many_mount = None
        exe = None
        if can_mount():
            mount = Path(tmp) / "mnt"
            runs_mount = Path(tmp) / "mnt-runs"
            mount.mkdir()
            runs_mount.mkdir()
            many_mount = Path(tmp) / "mnt-many"
            many_mount.mkdir()
            real = os.environ.get("QV_PROGRAM") or str(Path(__file__).resolve().parents[2] / "build/linux/src/quorvanel")
            wrapper = Path(tmp) / "in-namespace.sh"
            inner = (f"mount --bind {shlex.quote(str(root))} {shlex.quote(str(mount))} && "
                     f"mount --bind {shlex.quote(str(runs))} {shlex.quote(str(runs_mount))} && "
                     f"mount --bind {shlex.quote(str(many))} {shlex.quote(str(many_mount))} && "
                     f"exec {shlex.quote(real)} \"$@\"")
            wrapper.write_text("#!/bin/sh\n"
                               f"exec unshare -m --propagation private /bin/sh -c {shlex.quote(inner)} sh \"$@\"\n")
            wrapper.chmod(0o755)
            exe = str(wrapper)
        with Program(exe=exe) as app:
            app.wait_for_page()
            app._session("POST", "/window/rect", {"width": 1200, "height": 800})
            check_disk_scan(app, mount, root)
            if runs_mount is not None:
                check_runs(app, runs_mount)
            if many_mount is not None:
                for font in os.environ.get("QV_DISK_MANY_FONTS", "32px").split():
                    check_many(app, many_mount, font)
            check_disk_health(app)
    print("disk end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
