#!/usr/bin/env bash
# Share cards: each kind and size with four 1600x1200 collage photos,
# rendered to PNG by the application (photos read and embedded, SVG drawn,
# rasterised, encoded) against rsvg-convert on the same SVG text at the same
# size. Prints each card's times and ratio and the ratio over all six.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench/card_raster_bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/card-raster-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin" "$work" "$(command -v rsvg-convert)"
