#!/usr/bin/env bash
# Measures the Windows folder walk under Wine: Disk Scan over a real tree (warm cache) and the
# cleanup of a made tree of many small files, each as the median of the walk's own timings.
# Usage: tools/bench-walk-wine.sh [tree=/usr/include] [runs=9] [windows build folder=build/windows]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr/include}
runs=${2:-9}
build=${3:-$here/build/windows}
driver=$build/bench-walk-wine.exe

cmake --build "$build" --target qv_care qv_platform >/dev/null
x86_64-w64-mingw32-g++-posix -std=c++23 -O2 -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX \
  -D_WIN32_WINNT=0x0A00 -DFMT_HEADER_ONLY -I"$here/src" -isystem "$build/host-headers" \
  "$here/tools/bench-walk-wine/walk.cpp" -o "$driver" "$build/src/care/libqv_care.a" \
  "$build/src/platform/libqv_platform.a" -static -lkernel32 -ladvapi32 -liphlpapi -lntdll -luser32 -lpsapi

run() { QV_WINE_BUILD_DIR=$build "$here/tools/wine-run.sh" "$driver" "$@"; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
seconds() { tr -d '\r' | awk '/seconds/ {print $4}'; }

# Wine reaches the Linux tree through its Z: drive.
win_tree="Z:${tree//\//\\}"
run scan "$win_tree" >/dev/null
scans=()
for ((i = 0; i < runs; i++)); do scans+=("$(run scan "$win_tree" | seconds)"); done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cleans=()
for ((i = 0; i < runs; i++)); do
  mkdir -p "$work/t"
  for d in $(seq 1 20); do
    mkdir -p "$work/t/d$d/e"
    (cd "$work/t/d$d" && touch $(seq -f 'f%g' 1 200) && cd e && touch $(seq -f 'g%g' 1 50))
  done
  cleans+=("$(run clean "Z:${work//\//\\}\\t" | seconds)")
done

printf 'scan   %s (%s entries): %.4f s (median of %d)\n' "$tree" \
  "$(find "$tree" -mindepth 1 2>/dev/null | wc -l)" "$(printf '%s\n' "${scans[@]}" | median)" "$runs"
printf 'clean  5000 files in 40 folders: %.4f s (median of %d)\n' \
  "$(printf '%s\n' "${cleans[@]}" | median)" "$runs"
