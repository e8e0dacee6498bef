#!/usr/bin/env bash
# Recall and precision of near-duplicate detection on a generated tree of
# camera-sized JPEGs (12 to 24 MP) with known variants: exact copies,
# re-encodes at quality 60 to 95, half-size copies, crops of 1 to 5 %,
# brightness +20, HEIC made from the JPEG by heif-enc, copies turned by their
# EXIF orientation alone, burst shots 0.5 s apart and unrelated look-alikes.
# Our scan and comparison run through a release pm-host (start_scan to
# "analysis-done"); findimagedupes -R -q -t 90% runs on the same files. Per
# variant kind it prints how many files each grouped with their original,
# our classes for them, and the precision of the copy claims
# (bench/compare_score.py says how each is counted).
# Usage: bench/compare_recall.sh [build/release] [count=360] [seed=1] [kinds=all] [WIDTHxHEIGHT]
set -euo pipefail
BUILD=${1:-build/release}
N=${2:-360}
SEED=${3:-1}
KINDS=${4:-all}
SIZE=${5:-}
HOST="$BUILD/app/pm-host"
TOOL="$BUILD/bench/compare_tree_bench"
HERE=$(dirname "$0")
for t in "$HOST" "$TOOL"; do [ -x "$t" ] || { echo "missing $t (build the release preset)" >&2; exit 1; }; done
for t in findimagedupes heif-enc python3; do
  command -v "$t" >/dev/null || { echo "$t missing: run bench/setup.sh" >&2; exit 1; }
done
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-recall-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

"$TOOL" make "$TREE" "$WORK/truth.tsv" "$N" "$SEED" "$KINDS" $SIZE
mkdir -p "$WORK/home"
read -r scan_secs secs rss < <(python3 "$HERE/drive_compare.py" "$HOST" "$WORK/home" "$TREE")
t0=$(date +%s.%N)
findimagedupes -R -q -t 90% "$TREE" >"$WORK/fid.txt" 2>/dev/null || true
t1=$(date +%s.%N)

printf 'photos: %s, seed %s, %s threads\n' "$(wc -l <"$WORK/truth.tsv")" "$SEED" "$(nproc)"
printf 'ours: scan %.1fs, scan and comparison %.1fs, peak RSS %s MiB; findimagedupes %.1fs\n' \
  "$scan_secs" "$secs" "$rss" "$(echo "$t1 - $t0" | bc -l)"
python3 "$HERE/compare_score.py" "$WORK/truth.tsv" "$TREE" "$WORK/home/d/net.veldane.photomarmix/photo-marmix.db" \
  "$WORK/fid.txt"
