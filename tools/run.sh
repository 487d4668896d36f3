#!/usr/bin/env bash
# Starts the program; without a display it runs under Xvfb and saves a screenshot of the window.
set -euo pipefail
build=${1:-build/linux}
exe="$build/src/quorvanel"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$exe"
fi

shot="$(dirname "$build")/screenshot.png"
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
# A private runtime folder, so an instance running elsewhere on this machine is not handed over to.
XDG_RUNTIME_DIR="$runtime" QV_EXE="$exe" QV_SHOT="$shot" \
  xvfb-run -a -s "-screen 0 1280x900x24" bash -c '
    "$QV_EXE" & pid=$!
    id=""
    for _ in $(seq 1 150); do
      id=$(xwininfo -name "Quorvanel PC Care" 2>/dev/null | awk "/Window id:/ {print \$4}") || true
      [ -n "$id" ] && break
      kill -0 $pid 2>/dev/null || { wait $pid; exit $?; }
      sleep 0.1
    done
    sleep 4  # the page loads and the dashboard reads its figures
    status=0
    if [ -n "$id" ]; then import -window "$id" "$QV_SHOT" || status=$?; else status=1; fi
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
    exit $status'
echo "No display here: the program ran under Xvfb. Screenshot of its window: $shot"
