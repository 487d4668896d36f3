"""The Disk Scan and Disk Health pages against the real program.

Run under a display: xvfb-run -a python3 tests/e2e/disk_test.py
The program runs in a mount namespace of its own in which a fixture folder is bind-mounted (seen
by nothing else on the machine), so it lists the fixture as one more volume; the tree it shows is checked against `du -sb`. This
machine has no PowerShell, so the Disk Health page shows the runner's error.
Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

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


def make_fixture(root: Path, outside: Path) -> None:
    for name, size in FIXTURE.items():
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
    app.execute("Array.from(document.querySelectorAll('.nav-label'))"
                f".find(e => e.textContent === {label!r}).click()")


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
    click_row(app, "hollow")
    wait_for(app, "return document.querySelector('.folder-empty')?.textContent === 'Empty or access denied'")
    app.screenshot(str(OUT / "disk-scan.png"))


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
        mount = None
        exe = None
        if can_mount():
            mount = Path(tmp) / "mnt"
            mount.mkdir()
            real = os.environ.get("QV_PROGRAM") or str(Path(__file__).resolve().parents[2] / "build/linux/src/quorvanel")
            wrapper = Path(tmp) / "in-namespace.sh"
            inner = f"mount --bind {shlex.quote(str(root))} {shlex.quote(str(mount))} && exec {shlex.quote(real)} \"$@\""
            wrapper.write_text("#!/bin/sh\n"
                               f"exec unshare -m --propagation private /bin/sh -c {shlex.quote(inner)} sh \"$@\"\n")
            wrapper.chmod(0o755)
            exe = str(wrapper)
        with Program(exe=exe) as app:
            app.wait_for_page()
            app._session("POST", "/window/rect", {"width": 1200, "height": 800})
            check_disk_scan(app, mount, root)
            check_disk_health(app)
    print("disk end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
