#!/bin/sh
# Renders the program icon's PNG sizes from tombolix.svg. Run by hand after changing the drawing and
# commit the results; the build uses the committed PNGs. Needs rsvg-convert (Debian: librsvg2-bin).
set -eu
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
    rsvg-convert -w "$size" -h "$size" tombolix.svg -o "tombolix-$size.png"
done
