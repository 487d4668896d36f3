#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need.
# Safe to run again: it only calls apt-get when a package is missing.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  cmake ninja-build g++ make pkg-config
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 xvfb xauth x11-utils
  googletest libgtest-dev libbenchmark-dev
  nlohmann-json3-dev libasio-dev libfmt-dev libpng-dev libx11-dev
  libbrotli-dev libcurl4-openssl-dev libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  minisign openssl librsvg2-bin icoutils imagemagick icnsutils nsis
  dpkg-dev autoconf automake libtool
  nodejs python3
  fonts-symbola
)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm ships with some Node.js packages and not with Debian's; it joins the one install.
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The Windows build compiles the Brotli decoder from Debian's sources.
bash "$here/tools/embed_assets/fetch-brotli-source.sh" "$here/build/brotli-src"
# Its update facility links libcurl and libsodium cross-built from Debian's sources.
bash "$here/tools/build-mingw-deps.sh" "$here/build/mingw-deps"

if [ -f "$here/ui/package-lock.json" ]; then
  stamp="$here/ui/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$here/ui/package-lock.json" "$stamp"; then
    (cd "$here/ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$here/ui/package-lock.json" "$stamp"
  fi
fi
