#!/usr/bin/env bash
# Renders tools/icons/logo.svg into the logo of the front end and the application icons.
# Needs rsvg-convert (librsvg2-bin), icotool (icoutils) and png2icns (icnsutils).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
svg="$here/tools/icons/logo.svg"
icons="$here/icons"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

render() { rsvg-convert --width "$1" --height "$1" --format png "$svg" --output "$2"; }

mkdir -p "$icons" "$here/ui/src/assets"
render 2048 "$here/ui/src/assets/QV-Trans.png"
render 32 "$icons/32x32.png"
render 128 "$icons/128x128.png"
render 256 "$icons/128x128@2x.png"

# Windows icon: every image a 32-bit PNG, 32 first since it also serves as the window icon.
ico_args=()
for size in 32 16 24 48 64 256; do
  render "$size" "$work/$size.png"
  ico_args+=(--raw="$work/$size.png")
done
icotool --create --output="$icons/icon.ico" "${ico_args[@]}"

for size in 16 32 48 128 256 512 1024; do
  [ -f "$work/$size.png" ] || render "$size" "$work/$size.png"
done
png2icns "$icons/icon.icns" "$work"/{16,32,48,128,256,512,1024}.png >/dev/null
