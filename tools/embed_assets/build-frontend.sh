#!/usr/bin/env bash
# Builds the front end into one build folder's own dist, then mirrors it into the repository's
# dist/. Vite refuses two builds of one project at once, so builds side by side take turns.
set -euo pipefail
ui=${1:?usage: build-frontend.sh <ui folder> <build dist> <dist>}
built=${2:?usage: build-frontend.sh <ui folder> <build dist> <dist>}
dest=${3:?usage: build-frontend.sh <ui folder> <build dist> <dist>}
[ -d "$ui/node_modules" ] || { echo "build-frontend: run tools/setup.sh first (npm ci)" >&2; exit 1; }

exec 9>"$ui/node_modules/.quorvanel-build.lock"
flock 9
cd "$ui"
# npm keeps its run log in the build folder, not in the user's ~/.npm.
npm run build --silent --logs-dir="$(dirname "$built")/npm-logs" -- --outDir "$built" --emptyOutDir --logLevel warn
mkdir -p "$dest"
find "$dest" -mindepth 1 -delete
cp -R "$built"/. "$dest"/
