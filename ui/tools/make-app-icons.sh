#!/usr/bin/env bash
# Renders the application icon from the logo into icons/ at the sizes the
# desktop and the window ask for. The PNGs are committed; run this again only
# when the logo changes.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
logo="$root/ui/public/logo.svg"
out="$root/icons"
mkdir -p "$out"
for s in 16 24 32 48 64 128 256 512; do
  rsvg-convert -w "$s" -h "$s" "$logo" -o "$out/${s}x${s}.png"
done
cp "$out/256x256.png" "$out/128x128@2x.png"
ls -l "$out"
