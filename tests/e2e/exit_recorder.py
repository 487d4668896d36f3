"""Runs the program for the driver and writes its exit code to a file (its process id to
EXIT_FILE.pid while it runs).

usage: exit_recorder.py EXIT_FILE PROGRAM [ARGS...]

The driver kills the process it started (this one) with SIGKILL once its session ends, which
it does when the last window closes and the program answers one more request before it ends.
So the program is run and waited for by a child of this process, which the kill does not reach:
the program then ends as it would and its exit code is still written.
"""
import os
import signal
import subprocess
import sys

exit_file, program = sys.argv[1], sys.argv[2:]

keeper = os.fork()
if keeper == 0:
    child = subprocess.Popen(program)
    with open(exit_file + ".pid", "w") as f:
        f.write(f"{child.pid}\n")
    # The driver may stop us at the end of its session (its process group gets it too); the
    # program then ends too.
    signal.signal(signal.SIGTERM, lambda *_: child.terminate())
    code = child.wait()
    with open(exit_file + ".tmp", "w") as f:
        f.write(f"{code}\n")
    os.replace(exit_file + ".tmp", exit_file)
    os._exit(code if code >= 0 else 128 - code)

signal.signal(signal.SIGTERM, lambda *_: os.kill(keeper, signal.SIGTERM))
_, status = os.waitpid(keeper, 0)
sys.exit(os.waitstatus_to_exitcode(status) & 0xFF)
