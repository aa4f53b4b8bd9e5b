#!/usr/bin/env bash
# Renders parvelin.svg to the application icon PNGs (8-bit RGBA) in the hicolor layout.
# Needs rsvg-convert (Debian: librsvg2-bin); the PNGs are committed, so building does not.
set -euo pipefail
cd "$(dirname "$0")"
for size in 16 32 48 64 128 256; do
  dir=hicolor/${size}x${size}/apps
  mkdir -p "$dir"
  rsvg-convert -w "$size" -h "$size" parvelin.svg -o "$dir/parvelin.tmp.png"
  /usr/bin/convert "$dir/parvelin.tmp.png" -strip PNG32:"$dir/parvelin.png"
  rm -f "$dir/parvelin.tmp.png"
done
