#!/usr/bin/env bash
# Tests beyond the C++ suites; `make test` runs this after ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

# The installed runner itself: npx would leave a log in ~/.npm and fetch a missing one.
(cd ui && node_modules/.bin/vitest run)
