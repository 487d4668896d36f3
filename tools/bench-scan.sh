#!/usr/bin/env bash
# Measures scan_directory over a large real tree against `du -sb` on the same tree, warm cache.
# Usage: tools/bench-scan.sh [tree=/usr] [runs=15] [build folder=build/bench-scan]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tree=${1:-/usr}
runs=${2:-15}
build=${3:-$here/build/bench-scan}

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCHMARKS=ON \
  -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target scan_directory_walk -j4 >/dev/null
driver=$build/bench/scan_directory_walk

# Both walks run on the same processor, so moving between processors adds no noise.
pin=()
command -v taskset >/dev/null && pin=(taskset -c "$(($(nproc) - 1))")

now() { date +%s.%N; }
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
least() { sort -g | head -1; }

# Warm the cache with both walks first.
du -sb "$tree" >/dev/null 2>&1 || true
"$driver" "$tree" >/dev/null

scan_times=() du_times=() ratios=()
for ((i = 0; i < runs; i++)); do
  t0=$(now); "${pin[@]}" "$driver" "$tree" >/dev/null; t1=$(now)
  "${pin[@]}" du -sb "$tree" >/dev/null 2>&1 || true; t2=$(now)
  scan_times+=("$(echo "$t1 - $t0" | bc -l)")
  du_times+=("$(echo "$t2 - $t1" | bc -l)")
  ratios+=("$(echo "($t1 - $t0) / ($t2 - $t1)" | bc -l)")
done
scan=$(printf '%s\n' "${scan_times[@]}" | median)
du=$(printf '%s\n' "${du_times[@]}" | median)
ratio=$(printf '%s\n' "${ratios[@]}" | median)
scan_min=$(printf '%s\n' "${scan_times[@]}" | least)
du_min=$(printf '%s\n' "${du_times[@]}" | least)
entries=$(find "$tree" -mindepth 1 2>/dev/null | wc -l)

rss() { /usr/bin/time -v "$driver" "$1" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ {print $2}'; }
small=${QV_SMALL_TREE:-$tree/include}
[ -d "$small" ] || small=$(find "$tree" -mindepth 1 -maxdepth 1 -type d | head -1)

printf 'tree            %s (%s entries)\n' "$tree" "$entries"
printf 'scan_directory  %.3f s (median of %d)\n' "$scan" "$runs"
printf 'du -sb          %.3f s (median of %d)\n' "$du" "$runs"
# Other work on the machine makes single runs noisy: each run is paired with a du run right
# after it, and the median of the pairs' ratios is the figure.
printf 'ratio           %.2fx du (median of %d paired runs); fastest runs %.3f s against %.3f s\n' \
  "$ratio" "$runs" "$scan_min" "$du_min"
printf 'entries/s       %.0f\n' "$(echo "$entries / $scan" | bc -l)"
printf 'max RSS         %s KiB over %s, %s KiB over %s (%s entries)\n' "$(rss "$tree")" "$tree" \
  "$(rss "$small")" "$small" "$(find "$small" -mindepth 1 2>/dev/null | wc -l)"
