"""Runs a program and checks its exit code and standard error.

usage: exit_check.py [--no-display] EXPECTED_CODE EXPECTED_STDERR_LINE PROGRAM [ARGS...]
The program runs with private XDG folders, so no running instance or stored data is touched;
--no-display takes the display away from it.
"""
import os
import subprocess
import sys
import tempfile


def main() -> int:
    args = sys.argv[1:]
    no_display = args[:1] == ["--no-display"]
    if no_display:
        args = args[1:]
    code, line, program = int(args[0]), args[1], args[2:]
    with tempfile.TemporaryDirectory(prefix="qv-exit-") as home:
        runtime = os.path.join(home, "run")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, HOME=home, XDG_RUNTIME_DIR=runtime,
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"))
        if no_display:
            for name in ("DISPLAY", "WAYLAND_DISPLAY"):
                env.pop(name, None)
        done = subprocess.run(program, env=env, capture_output=True, text=True, timeout=120)
    lines = done.stderr.splitlines()
    ok = done.returncode == code and line in lines
    if not ok:
        print(f"exit code {done.returncode} (expected {code}); stderr:\n{done.stderr}", file=sys.stderr)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
