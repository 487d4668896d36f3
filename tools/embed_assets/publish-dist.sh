#!/usr/bin/env bash
# Mirrors one build folder's front end into the repository's dist/. Builds running side by side
# take turns through the lock, so dist/ always holds one whole build.
set -euo pipefail
src=${1:?usage: publish-dist.sh <built dist> <dist>}
dest=${2:?usage: publish-dist.sh <built dist> <dist>}
exec 9>"$(dirname "$dest")/ui/node_modules/.dist-publish.lock"
flock 9
mkdir -p "$dest"
find "$dest" -mindepth 1 -delete
cp -R "$src"/. "$dest"/
