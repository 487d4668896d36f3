#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix of the build's own, quietly.
# The prefix is made once (wineboot), guarded by a lock since ctest runs tests side by side.
set -euo pipefail
exe=$1; shift
build=${QV_WINE_BUILD_DIR:-$(cd "$(dirname "$exe")" && while [ ! -f CMakeCache.txt ] && [ "$PWD" != / ]; do cd ..; done; pwd)}
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=-all
# No menu entries on the host for the shortcuts that setup programs make.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEARCH=win64
wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine)
mkdir -p "$WINEPREFIX"
(
  flock 9
  if [ ! -f "$WINEPREFIX/.qv-ready" ]; then
    "$wine" wineboot -i >/dev/null 2>&1 || true
    wineserver -w 2>/dev/null || true
    touch "$WINEPREFIX/.qv-ready"
  fi
) 9>"$WINEPREFIX.lock"
# Wine's server and the desktop process that a program starts keep its standard error: they
# outlive it, and ctest waited for them long after the test had ended. The output goes through
# a file of our own instead, passed on as it comes (a test that hangs still shows how far it
# got) until the program has ended.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$wine" "$exe" "$@" >"$out" 2>&1 &
program=$!
tail -n +1 -f --pid="$program" "$out" &
follower=$!
status=0
wait "$program" || status=$?
wait "$follower" || true
exit "$status"
