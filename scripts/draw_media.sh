#!/usr/bin/env bash
# Draws the images ov-qt shows (tray logo, its monochrome mask variant, the quit icon) with
# ImageMagick. The PNGs are committed; run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p media/logo

# A clock face: a ring with two hands, the suite's mark.
clock() {  # fill, stroke, output
  convert -size 128x128 xc:none \
    -fill "$1" -stroke "$2" -strokewidth 10 -draw "circle 64,64 64,10" \
    -stroke "$2" -strokewidth 10 -draw "line 64,64 64,30" -draw "line 64,64 90,76" \
    -fill "$2" -stroke none -draw "circle 64,64 64,57" \
    -strip "$3"
}
clock '#1f8a8a' white media/logo/logo.png
clock none black media/logo/black-monochrome-logo.png

# A power symbol on red: quit.
convert -size 64x64 xc:none \
  -fill '#c0392b' -stroke none -draw "circle 32,32 32,2" \
  -fill none -stroke white -strokewidth 6 -draw "arc 14,14 50,50 -60,240" \
  -draw "line 32,10 32,32" \
  -strip media/application_exit.png
