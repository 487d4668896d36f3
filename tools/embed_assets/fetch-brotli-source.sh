#!/usr/bin/env bash
# Unpacks Debian's brotli sources into <dir> for the Windows build, which compiles the decoder
# itself (Debian has no MinGW brotli library). Uses a private source list; /etc/apt stays untouched.
set -euo pipefail
dest=${1:?usage: fetch-brotli-source.sh <dir>}
[ -f "$dest/c/include/brotli/decode.h" ] && exit 0

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial"
echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
if ! (cd "$work" && apt-get "${apt_opts[@]}" -qq update && apt-get "${apt_opts[@]}" -qq source --download-only brotli) >/dev/null 2>&1; then
  echo "fetch-brotli-source: brotli sources not reachable; the Windows build will lack Brotli decompression" >&2
  exit 0
fi
mkdir -p "$dest"
tar -xzf "$work"/brotli_*.orig.tar.gz -C "$dest" --strip-components=1
