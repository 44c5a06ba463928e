#!/usr/bin/env bash
# Renders the sample's text picture as docs/lighthouse-text.png for the README.
# Needs a built glyphmill (build/) and ImageMagick with the DejaVu fonts.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
text="$("$root/build/glyphmill" -q "$root/samples/lighthouse.png" -o - | sed -n '9,92p')"
# ImageMagick reads % and \ as escapes in annotations.
text="${text//\\/\\\\}"
text="${text//%/%%}"
convert -size 1400x1600 xc:white -font /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf -pointsize 10 \
  -fill black -annotate +8+14 "$text" -trim +repage -bordercolor white -border 8 \
  -resize 50% "$root/docs/lighthouse-text.png"
convert "$root/samples/lighthouse.png" -filter point -resize 300% "$root/docs/lighthouse-sample.png"
