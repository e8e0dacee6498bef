#!/usr/bin/env bash
# Metadata enrichment of camera-sized JPEG copies on one thread: ours
# (enrich_metadata, then copy and head written with fsync) against one
# exiftool process writing the same tags into copies, and against the floor
# of reading and writing the same bytes with fsync. Prints both ratios.
# COUNT defaults to 1000; the files take about 4.2 MB each, twice over.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench/enrich_bench}
count=${1:-1000}
command -v exiftool >/dev/null || { echo "exiftool missing" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/enrich-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin" "$work" "$count"
