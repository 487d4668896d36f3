#!/usr/bin/env bash
# Usage: with-release-server.sh ROOT COMMAND...
# Makes the update test fixtures in ROOT, starts the loopback release server on them, runs
# COMMAND with QV_RELEASE_SERVER_ROOT (as a Windows path, for Wine) and QV_RELEASE_SERVER_PORT,
# stops the server and answers COMMAND's exit status.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$1; shift
# Fresh every run: the test authority's certificates are short-lived.
rm -rf "$root"
mkdir -p "$root"
root=$(cd "$root" && pwd)
bash "$here/make_fixtures.sh" "$root"

coproc server { exec python3 "$here/release_server.py" "$root"; }
server_pid=$server_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true' EXIT
port=
read -r port <&"${server[0]}" || true
if [ -z "$port" ]; then
  echo "with-release-server: the release server did not start" >&2
  exit 1
fi
# Wine sees the Linux file system as drive Z:.
export QV_RELEASE_SERVER_ROOT="Z:${root//\//\\}"
export QV_RELEASE_SERVER_PORT=$port
set +e
"$@"
status=$?
set -e
exit $status
