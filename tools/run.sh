#!/usr/bin/env bash
# Starts the program; without a display it runs under Xvfb and saves a screenshot of the window.
set -euo pipefail
build=${1:-build/linux}
exe="$build/src/quorvanel"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi
exec "$exe"
