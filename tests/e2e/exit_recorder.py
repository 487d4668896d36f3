"""Runs the program for the driver and writes its exit code to a file (its process id to
EXIT_FILE.pid while it runs).

usage: exit_recorder.py EXIT_FILE PROGRAM [ARGS...]
"""
import signal
import subprocess
import sys

exit_file, program = sys.argv[1], sys.argv[2:]
child = subprocess.Popen(program)
with open(exit_file + ".pid", "w") as f:
    f.write(f"{child.pid}\n")
# The driver may stop us at the end of its session; the program then ends too.
signal.signal(signal.SIGTERM, lambda *_: child.terminate())
code = child.wait()
with open(exit_file, "w") as f:
    f.write(f"{code}\n")
sys.exit(code if code >= 0 else 128 - code)
