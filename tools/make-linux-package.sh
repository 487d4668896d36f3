#!/usr/bin/env bash
# Makes the Linux update package: a self-extracting shell installer (".run") that carries the
# program and, run as `sh package.run --passive --target DIR`, puts it in DIR, replacing a
# running copy safely (written beside it, then renamed over it).
# Usage: make-linux-package.sh PROGRAM VERSION OUT.run
set -euo pipefail
program=$1 version=$2 out=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cp "$program" "$tmp/quorvanel"
tar -C "$tmp" -czf "$tmp/payload.tar.gz" quorvanel
{
  cat <<HEADER > "$tmp/header"
#!/bin/sh
# Quorvanel PC Care $version installer.
set -eu
target="\${HOME}/.local/lib/quorvanel-pc-care"
passive=0
while [ \$# -gt 0 ]; do
  case "\$1" in
    --passive) passive=1 ;;
    --target) target=\$2; shift ;;
    *) echo "unknown option \$1" >&2; exit 2 ;;
  esac
  shift
done
[ "\$passive" = 1 ] && echo "Installing Quorvanel PC Care $version into \$target"
mkdir -p "\$target"
work=\$(mktemp -d "\$target/.quorvanel-install.XXXXXX")
trap 'rm -rf "\$work"' EXIT
tail -n +__SKIP__ "\$0" | tar -xzf - -C "\$work"
chmod 755 "\$work/quorvanel"
mv -f "\$work/quorvanel" "\$target/quorvanel"
[ "\$passive" = 1 ] && echo "Quorvanel PC Care $version is installed"
exit 0
__PAYLOAD_BELOW__
HEADER
  skip=$(($(wc -l < "$tmp/header") + 1))
  sed "s/__SKIP__/$skip/" "$tmp/header"
  cat "$tmp/payload.tar.gz"
} > "$out"
chmod 644 "$out"
