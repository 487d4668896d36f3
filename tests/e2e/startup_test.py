"""The Startup page against the real program: the Startup folder's entries and their switches.

Run under a display: xvfb-run -a python3 tests/e2e/startup_test.py
APPDATA points at a fixture whose Startup folder holds a hidden file, a shortcut, a subfolder
and a link to a folder outside it; Linux has no registry, so these are the only items.
Screenshots go to tests/e2e/out/.
"""
from __future__ import annotations

import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from qvdriver import Program, check, open_nav, wait_for  # noqa: E402

OUT = Path(__file__).resolve().parent / "out"
FOLDER_TEXT = "Cannot toggle startup folder items from here."
USER_RUN = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"

ROWS = """return Array.from(document.querySelectorAll('.startup-row')).map(r => [
    r.querySelector('.startup-name').textContent, r.querySelector('.startup-command').textContent,
    r.querySelector('.startup-source-badge').textContent,
    r.querySelector('.startup-toggle').className, r.querySelector('.startup-toggle').title])"""


def make_fixture(appdata: Path, outside: Path) -> Path:
    folder = appdata / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup"
    (folder / "Tools").mkdir(parents=True)
    (folder / "Tools" / "inner.exe").write_bytes(b"x")
    (folder / "desktop.ini").write_text("[.ShellClassInfo]\n")
    (folder / ".hidden").write_bytes(b"")
    (folder / "Notes.lnk").write_bytes(b"L\0\0\0")
    (outside / "target.exe").write_bytes(b"x")
    (folder / "linked").symlink_to(outside, target_is_directory=True)
    return folder


def main() -> int:
    with tempfile.TemporaryDirectory(prefix="qv-startup-") as tmp:
        appdata = Path(tmp) / "Roaming"
        outside = Path(tmp) / "Outside"
        outside.mkdir()
        folder = make_fixture(appdata, outside)
        with Program(env={"APPDATA": str(appdata)}) as app:
            app.wait_for_page()
            app._session("POST", "/window/rect", {"width": 1200, "height": 760})

            # The back end on its own: no hives here, and folder entries are refused.
            check(app.invoke("toggle_startup_item",
                             {"name": "x", "enabled": False, "location": USER_RUN}),
                  {"ok": False, "error": "Cannot open StartupApproved key: "
                                         "No such file or directory (os error 2)", "type": "string"},
                  "toggling a registry entry on Linux")

            open_nav(app, "Startup")
            wait_for(app, "return document.querySelector('.startup-page')")
            check(app.execute("return document.querySelector('.page-subtitle').textContent"),
                  "5 of 5 programs enabled at boot.", "subtitle")
            on = "startup-toggle toggle-on"
            expected = [[name, f"{folder}/{name}", "Startup Folder", on, "Disable"]
                        for name in (".hidden", "desktop.ini", "linked", "Notes.lnk", "Tools")]
            check(app.execute(ROWS), expected, "listed items")
            look = app.execute("""
                const t = document.querySelector('.startup-toggle');
                const k = t.querySelector('.toggle-knob');
                return [getComputedStyle(t).backgroundColor, getComputedStyle(t).width,
                        k.getBoundingClientRect().left - t.getBoundingClientRect().left]""")
            wait_for(app, """const t = document.querySelector('.startup-toggle');
                return t.querySelector('.toggle-knob').getBoundingClientRect().left -
                       t.getBoundingClientRect().left === 21""")
            check(look[:2], ["rgb(102, 228, 202)", "40px"], "switch look")
            app.screenshot(str(OUT / "startup.png"))

            app.execute("document.querySelectorAll('.startup-toggle')[1].click()")
            box = wait_for(app, "return document.querySelector('.defender-error')?.textContent")
            check(box, FOLDER_TEXT, "error box after a folder item's switch")
            wait_for(app, "return !document.querySelectorAll('.startup-toggle')[1].disabled")
            check(app.execute(ROWS), expected, "items after the refused switch")
            check(sorted(p.name for p in folder.iterdir()),
                  [".hidden", "Notes.lnk", "Tools", "desktop.ini", "linked"], "fixture untouched")
            app.screenshot(str(OUT / "startup-refused.png"))

            app.execute("Array.from(document.querySelectorAll('button'))"
                        ".find(b => b.textContent === 'Refresh').click()")
            wait_for(app, "return document.querySelector('.startup-page') && "
                          "!document.querySelector('.defender-error')")
            check(app.close_window(), 0, "exit code")
    print("startup end-to-end: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
