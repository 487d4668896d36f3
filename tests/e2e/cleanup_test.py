"""The Cleanup page against the real program: listing, cleaning and the theme's frame.

Run under a display: xvfb-run -a python3 tests/e2e/cleanup_test.py
TEMP points at a fixture folder; LOCALAPPDATA at an empty one, so "User Temp Files" is the
only category on Linux. A link in the fixture points at a folder outside it, which cleaning
must leave alone. Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import os
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from qvdriver import Program, check, open_nav, wait_for  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"

# name -> size; 8,048 bytes in four files, which the page shows as 7.9 KB.
FIXTURE = {"a.txt": 1000, "b.bin": 2048, "sub/c.dat": 5000, "sub/deeper/empty": 0}


def make_fixture(root: Path, outside: Path) -> None:
    for name, size in FIXTURE.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(b"x" * size)
    (outside / "keep.txt").write_bytes(b"k" * 4096)
    (root / "link").symlink_to(outside, target_is_directory=True)


ROWS = """return Array.from(document.querySelectorAll('.cleanup-row')).map(r => [
    r.querySelector('.cleanup-name').textContent, r.querySelector('.cleanup-path').textContent,
    r.querySelector('.cleanup-size').textContent, r.querySelector('.cleanup-count').textContent,
    r.querySelector('input').checked])"""


def check_frame(app: Program) -> None:
    style = app.execute("""
        const cs = s => getComputedStyle(document.querySelector(s));
        const label = s => document.querySelector(s + ' .nav-label').getBoundingClientRect().left;
        return {
            sidebarWidth: cs('.sidebar').width,
            sidebarBorder: cs('.sidebar').borderRightColor,
            navActive: document.querySelector('.nav-active .nav-label').textContent,
            activeColor: cs('.nav-active').borderLeftColor,
            labelsAligned: label('.nav-active') === label('.nav-item:not(.nav-active)'),
            font: cs(':root').fontFamily,
            version: document.querySelector('.sidebar-version').textContent,
            logo: document.querySelector('.sidebar-logo').naturalWidth > 0,
            logoSize: [cs('.sidebar-logo').width, cs('.sidebar-logo').height],
        }""")
    check(style["sidebarWidth"], "220px", "sidebar width")
    check(style["sidebarBorder"], "rgb(75, 43, 114)", "sidebar border")
    check(style["navActive"], "Dashboard", "active entry at start")
    check(style["activeColor"], "rgb(160, 80, 232)", "active entry's mark")
    check(style["labelsAligned"], True, "active label lines up with the others")
    check(style["font"].split(",")[0].strip("\"' "), "Segoe UI", "font family")
    check(style["version"], "Version 1.0.4", "sidebar version")
    check(style["logo"], True, "logo loaded")
    check(style["logoSize"], ["36px", "36px"], "logo size")
    # The class rule of a disabled btn-primary wins over the disabled-button rule.
    disabled = app.execute("""
        const probe = cls => {
            const b = document.createElement('button');
            b.className = cls;
            b.disabled = true;
            document.querySelector('.app-content').appendChild(b);
            const cs = getComputedStyle(b);
            const seen = [cs.opacity, cs.cursor];
            b.remove();
            return seen;
        };
        return [probe('btn-primary'), probe('')]""")
    check(disabled, [["0.55", "not-allowed"], ["0.68", "wait"]], "disabled buttons")


def check_narrow_rule(app: Program) -> None:
    for width, padding in ((901, "28px 30px 34px"), (900, "18px 14px 26px")):
        app._session("POST", "/window/rect", {"width": width, "height": 760})
        inner = wait_for(app, f"return innerWidth === {width} && innerWidth")
        check(inner, width, "window width")
        check(app.execute("return getComputedStyle(document.querySelector('.app-content')).padding"),
              padding, f"content padding at {width} px")
    app._session("POST", "/window/rect", {"width": 1200, "height": 760})


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="qv-cleanup-") as tmp:
        temp = Path(tmp) / "Temp"
        local = Path(tmp) / "Local"
        outside = Path(tmp) / "Outside"
        for folder in (temp, local, outside):
            folder.mkdir()
        make_fixture(temp, outside)
        env = {"TEMP": str(temp), "LOCALAPPDATA": str(local)}
        with Program(env=env) as app:
            app.wait_for_page()
            app._session("POST", "/window/rect", {"width": 1200, "height": 760})
            wait_for(app, "return document.querySelector('.sidebar-logo')?.complete")
            # A large image is painted a moment after it is decoded.
            app.execute_async("const done = arguments[0];"
                              "document.querySelector('.sidebar-logo').decode().then("
                              "() => requestAnimationFrame(() => setTimeout(done, 300)))")
            check_frame(app)
            app.screenshot(str(OUT / "dashboard.png"))

            open_nav(app, "Cleanup")
            wait_for(app, "return document.querySelector('.cleanup-footer')")
            check(app.execute("return document.querySelector('.defender-error')?.textContent ?? null"), None,
                  "error box")
            check(app.execute(ROWS), [["User Temp Files", str(temp), "7.9 KB", "4 files", True]],
                  "listed categories")
            check(app.execute("return document.querySelector('.cleanup-total').textContent"),
                  "Selected: 7.9 KB", "selected total")
            app.screenshot(str(OUT / "cleanup.png"))

            app.execute("document.querySelector('.cleanup-footer button').click()")
            line = wait_for(app, """const r = document.querySelector('.cleanup-result');
                return r && document.querySelector('.cleanup-footer') && r.textContent""")
            check(line, "\u2713Freed 7.9 KB", "result line")
            check(app.execute(ROWS), [["User Temp Files", str(temp), "0 B", "0 files", True]],
                  "categories after cleaning")
            check(sorted(os.listdir(temp)), ["link"], "fixture folder contents after cleaning")
            check((outside / "keep.txt").stat().st_size, 4096, "the link's target after cleaning")
            check(temp.is_dir(), True, "the category folder itself stays")
            app.screenshot(str(OUT / "cleanup-cleaned.png"))

            check_narrow_rule(app)
            check(app.close_window(), 0, "exit code")
    print("cleanup end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
