"""Runs the program for the driver and writes its exit code to a file.

usage: exit_recorder.py EXIT_FILE PROGRAM [ARGS...]   (the driver appends its own switches)
"""
import signal
import subprocess
import sys

exit_file, program = sys.argv[1], sys.argv[2:]
child = subprocess.Popen(program)
# The driver may stop us at the end of its session; the program then ends too.
signal.signal(signal.SIGTERM, lambda *_: child.terminate())
code = child.wait()
with open(exit_file, "w") as f:
    f.write(f"{code}\n")
sys.exit(code if code >= 0 else 128 - code)
