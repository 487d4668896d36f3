#!/usr/bin/env bash
# Runs a command with an X display: the caller's, or a fresh Xvfb when there is none.
# All Wine tests of one run must share one display: Wine's desktop process keeps the display
# of the first program that started the prefix's server.
if [ -n "${DISPLAY:-}" ]; then
  exec "$@"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
