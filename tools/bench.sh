#!/usr/bin/env bash
# Runs every benchmark program of a build (default build/linux-release) and prints its figures.
# Timings depend on what else the machine is doing, so the load average is printed first.
set -euo pipefail
build=${1:-build/linux-release}
dir=$build/bench
if [ ! -d "$dir" ]; then
  echo "no benchmarks in $dir: configure the build with -DQV_BUILD_BENCHMARKS=ON" >&2
  exit 1
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"
status=0
for prog in "$dir"/*_bench; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  echo
  echo "== $(basename "$prog")"
  "$prog" "${@:2}" || status=1
done
# The directory scan is timed against du by its own script, over the same optimised build.
echo
echo "== scan_directory against du -sb"
bash "$(dirname "$0")/bench-scan.sh" /usr 9 "$build" || status=1
# The update download is timed against curl -o by its own script.
echo
echo "== update download and signature check against curl -o"
bash "$(dirname "$0")/bench-update.sh" "$build" || status=1
exit $status
