#!/usr/bin/env bash
# A Virud Ediri deal of 18 pairs with cold thumbnails in headless Chromium,
# "Play" to the first board, against curl fetching the same 36 thumbnails
# four at a time (bench/games_deal.mjs); prints both and the ratio.
# Usage: bench/games_deal.sh [BUILD_DIR, default build/release]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
HOST="$BUILD/app/pm-host"
[ -x "$HOST" ] || { echo "build $HOST first: cmake --preset release && cmake --build --preset release --target pm-host" >&2; exit 1; }
command -v curl >/dev/null || { echo "missing curl" >&2; exit 1; }
command -v convert >/dev/null || { echo "missing convert (imagemagick)" >&2; exit 1; }
PM_HOST="$PWD/$HOST" exec node bench/games_deal.mjs
