#!/usr/bin/env bash
# make dev: the front end's development server (Vite, hot reload) and a development build of the
# program whose window loads its page from that server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/linux-dev

cmake --preset linux-dev >/dev/null
cmake --build --preset linux-dev
url=$(sed -n 's/^QV_DEV_URL:STRING=//p' "$build/CMakeCache.txt")

(cd ui && exec node_modules/.bin/vite --clearScreen false) &
vite=$!
trap 'kill "$vite" 2>/dev/null || true; wait "$vite" 2>/dev/null || true' EXIT

# The window is opened once the server answers; it may take a while on a busy machine.
for _ in $(seq 1 600); do
  if python3 -c 'import sys, urllib.request; urllib.request.urlopen(sys.argv[1], timeout=5)' "$url" 2>/dev/null; then
    break
  fi
  kill -0 "$vite" 2>/dev/null || { echo "the development server ended" >&2; exit 1; }
  sleep 0.2
done
echo "Development server: $url (edits under ui/src reload the page)"
bash tools/run.sh "$build"
