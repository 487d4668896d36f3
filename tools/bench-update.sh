#!/usr/bin/env bash
# Downloads and checks a 200 MB update package from the loopback release server, against
# `curl -o` of the same file in the same run. Figures only; nothing is asserted.
# Usage: bench-update.sh [BUILD] [MEGABYTES] [legacy]  (legacy: the unhashed signature form)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/linux-release}
megabytes=${2:-200}
form=()
[ "${3:-}" = legacy ] && form=(-l)
prog=$build/bench/update_download
[ -x "$prog" ] || { echo "no $prog: build with -DQV_BUILD_BENCHMARKS=ON" >&2; exit 1; }
dir=$(mktemp -d)
server=
trap '[ -n "$server" ] && kill "$server" 2>/dev/null; rm -rf "$dir"' EXIT
bash "$here/tests/update/make_fixtures.sh" "$dir"
head -c "$((megabytes * 1024 * 1024))" /dev/urandom > "$dir/package.run"
minisign -S "${form[@]}" -s "$dir/trusted.key" -m "$dir/package.run" -t bench >/dev/null
printf '{"/package.run": {"file": "package.run"}}' > "$dir/routes.json"
python3 "$here/tests/update/release_server.py" "$dir" > "$dir/port" &
server=$!
until [ -s "$dir/port" ]; do sleep 0.1; done
url="https://127.0.0.1:$(head -1 "$dir/port")/package.run"
pubkey=$(base64 -w0 "$dir/trusted.pub")
signature=$(base64 -w0 "$dir/package.run.minisig")
mkdir -p "$dir/out"

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors; ${megabytes} MiB"
for round in 1 2 3; do
  curl_seconds=$(curl -s --cacert "$dir/ca.pem" -o "$dir/curl.out" -w '%{time_total}' "$url")
  rm -f "$dir/curl.out"
  ours=$("$prog" "$dir/ca.pem" "$url" "$pubkey" "$signature" "$dir/out")
  echo "round $round: curl -o ${curl_seconds}s; update download+verify: $ours"
  seconds=$(sed -E 's/.*seconds=([0-9.]+).*/\1/' <<<"$ours")
  before=$(sed -E 's/.*rss_before_kib=([0-9]+).*/\1/' <<<"$ours")
  peak=$(sed -E 's/.*peak_kib=([0-9]+).*/\1/' <<<"$ours")
  awk -v c="$curl_seconds" -v o="$seconds" -v b="$before" -v p="$peak" -v mb="$megabytes" 'BEGIN {
    printf "  curl %.0f MiB/s, ours %.0f MiB/s: %.2fx curl; peak memory grew %.1f MiB\n",
      mb / c, mb / o, c / o, (p - b) / 1024 }'
done
