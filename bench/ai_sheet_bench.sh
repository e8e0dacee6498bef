#!/usr/bin/env bash
# Contact sheets for AI folder names: one 50-photo event with cached
# thumbnails against decoding those thumbnails and encoding one 1600x1400
# JPEG with bare TurboJPEG, and a rerun over EVENTS unchanged events (no
# client call) against building their sheets alone. Prints both ratios.
# EVENTS defaults to 2000 (3 photos each; about 0.5 GB of sources).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench/ai_sheet_bench}
events=${1:-2000}
work=$(mktemp -d "${TMPDIR:-/tmp}/ai-sheet-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin" "$work" "$events"
