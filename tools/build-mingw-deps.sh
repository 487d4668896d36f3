#!/usr/bin/env bash
# Builds libsodium and libcurl (HTTP(S) only, Schannel for TLS) for x86_64-w64-mingw32 from
# Debian's sources, with Debian's patches, into <prefix> as static libraries and headers: Debian
# has no MinGW builds of them and the Windows build's update facility needs both. Uses a private
# source list; /etc/apt stays untouched. Skips the work when <prefix> holds a build of the same
# recipe (the stamp names the source versions too).
set -euo pipefail
prefix=${1:?usage: build-mingw-deps.sh <prefix>}
mkdir -p "$prefix"
prefix=$(cd "$prefix" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
jobs=${QV_JOBS:-3}
recipe=$(sha256sum "$0" | cut -c1-16)
stamp=$prefix/.stamp
if [ -f "$stamp" ] && grep -qx "recipe $recipe" "$stamp" &&
   [ -f "$prefix/lib/libcurl.a" ] && [ -f "$prefix/lib/libsodium.a" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/src"
echo "deb-src http://deb.debian.org/debian bookworm main" >"$work/sources.list"
apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o APT::Sandbox::User=root)
if ! (cd "$work/src" && apt-get "${apt_opts[@]}" -qq update &&
      apt-get "${apt_opts[@]}" -qq source --download-only curl libsodium) >/dev/null 2>&1; then
  echo "build-mingw-deps: curl and libsodium sources not reachable; the Windows build will not update itself" >&2
  exit 0
fi
# apt checked the files against the signed index; dpkg-source applies Debian's patches.
(cd "$work/src" && dpkg-source --no-check -x curl_*.dsc curl && dpkg-source --no-check -x libsodium_*.dsc sodium) >/dev/null
versions=$(cd "$work/src" && ls *.dsc | sed 's/\.dsc$//' | tr '_' ' ')

cc=x86_64-w64-mingw32-gcc-posix
rm -rf "${prefix:?}"/*
log=$work/log

# libsodium: Debian's tree has no configure script yet (its autogen.sh would fetch files). Not the
# minimal build: the streamed check of legacy signatures needs the Ed25519 point operations.
build_sodium() {
  cd "$work/src/sodium"
  autoreconf -if
  ./configure --host=x86_64-w64-mingw32 CC=$cc --prefix="$prefix" --disable-shared --enable-static \
    --disable-ssp --disable-dependency-tracking -q
  make -j"$jobs" -s install
}
# libcurl: HTTP and HTTPS only, no compression, IDN, cookies or extra authentication.
build_curl() {
  cmake -S "$work/src/curl" -B "$work/curl-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$here/../cmake/mingw-w64-x86_64.cmake" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DPICKY_COMPILER=OFF \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF \
    -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DENABLE_UNIX_SOCKETS=OFF \
    -DCURL_DISABLE_COOKIES=ON -DCURL_DISABLE_ALTSVC=ON -DCURL_DISABLE_NTLM=ON \
    -DCURL_DISABLE_CRYPTO_AUTH=ON -DCURL_DISABLE_NETRC=ON -DCURL_DISABLE_DOH=ON \
    -DCURL_DISABLE_MIME=ON
  cmake --build "$work/curl-build" -j"$jobs"
  cmake --install "$work/curl-build"
}
# Both configure steps are long and single-threaded, so the two builds run side by side.
(build_sodium) >"$log.sodium" 2>&1 &
sodium=$!
if ! (build_curl) >"$log.curl" 2>&1; then
  wait "$sodium" || true
  tail -20 "$log.curl" >&2
  echo "build-mingw-deps: libcurl did not build" >&2
  exit 1
fi
if ! wait "$sodium"; then
  tail -20 "$log.sodium" >&2
  echo "build-mingw-deps: libsodium did not build" >&2
  exit 1
fi
printf '%s\nrecipe %s\n' "$versions" "$recipe" >"$stamp"
