#!/usr/bin/env bash
# Renders the Kivo icon set from assets/icons/kivo.svg, and the tray's state icons from
# assets/icons/kivo-tray-*.svg; the PNGs are committed, so run this only after changing a drawing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
icons="$root/assets/icons"
for size in 16 32 48 64 128 256 512; do
  rsvg-convert -w "$size" -h "$size" "$icons/kivo.svg" -o "$icons/kivo-$size.png"
done
# The tray's icons by state, at the size the tray file is written in (hosts scale it to the panel).
for state in disconnected connecting connected error; do
  rsvg-convert -w 64 -h 64 "$icons/kivo-tray-$state.svg" -o "$icons/kivo-tray-$state-64.png"
done
# The interface shows the icon too (favicon, header).
cp "$icons/kivo-32.png" "$root/ui/public/icon-32.png"
cp "$icons/kivo-64.png" "$root/ui/public/icon-64.png"
