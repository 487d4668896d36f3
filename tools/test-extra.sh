#!/usr/bin/env bash
# Tests beyond the C++ suites; `make test` runs this after ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

(cd ui && npx vitest run)
