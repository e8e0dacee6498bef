#!/usr/bin/env bash
# Whole-run comparison benchmark: a generated tree of camera-sized JPEGs
# (12 to 24 MP) of the variant mix of bench/compare_recall.sh without HEIC.
# Times our scan and comparison through a release pm-host (add_source,
# start_scan, until "analysis-done") against findimagedupes -R -q -t 90% on
# the same files, and against the bare TurboJPEG decode floor (every file
# decoded once at full size on all cores), and prints the ratios and our
# peak RSS. The page cache is warmed first; ours and the floor are each the
# median of three runs.
# Usage: bench/compare_vs_peers.sh [build/release] [count=3000] [seed=1]
set -euo pipefail
BUILD=${1:-build/release}
N=${2:-3000}
SEED=${3:-1}
HOST="$BUILD/app/pm-host"
TREE_TOOL="$BUILD/bench/compare_tree_bench"
FLOOR_TOOL="$BUILD/bench/photo_tree_bench"
HERE=$(dirname "$0")
for t in "$HOST" "$TREE_TOOL" "$FLOOR_TOOL"; do
  [ -x "$t" ] || { echo "missing $t (build the release preset)" >&2; exit 1; }
done
command -v findimagedupes >/dev/null || { echo "findimagedupes missing: run bench/setup.sh" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-compare-XXXXXX")
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

"$TREE_TOOL" make "$TREE" "$WORK/truth.tsv" "$N" "$SEED" exact,reencode,resize,crop,brightness,rotated,burst,lookalike
find "$TREE" -type f -exec cat {} + >/dev/null  # warm the page cache

median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

ours=(); scans=(); floors=(); peak=0
for i in 1 2 3; do
  rm -rf "$WORK/home"; mkdir -p "$WORK/home"
  read -r scan secs rss < <(python3 "$HERE/drive_compare.py" "$HOST" "$WORK/home" "$TREE")
  ours+=("$secs"); scans+=("$scan")
  [ "$rss" -gt "$peak" ] && peak=$rss
  read -r _ fsecs files mpx < <("$FLOOR_TOOL" floor "$TREE")
  floors+=("$fsecs")
done
o=$(median3 "${ours[@]}")
f=$(median3 "${floors[@]}")

t0=$(date +%s.%N); findimagedupes -R -q -t 90% "$TREE" >"$WORK/fid.txt" 2>/dev/null || true; t1=$(date +%s.%N)
fid=$(echo "$t1 - $t0" | bc -l)

printf 'photos: %s, %s megapixels, %s threads\n' "$files" "$mpx" "$(nproc)"
printf 'our scan and comparison %.2fs (runs: %s; of which scan: %s)\n' "$o" "${ours[*]}" "${scans[*]}"
printf 'our peak RSS %s MiB\n' "$peak"
printf 'decode floor %.2fs (runs: %s)\n' "$f" "${floors[*]}"
printf 'findimagedupes %.2fs (%s duplicate sets)\n' "$fid" "$(wc -l <"$WORK/fid.txt")"
printf 'ratio findimagedupes/ours %.1f (target >= 50)\n' "$(echo "$fid / $o" | bc -l)"
printf 'ratio ours/floor %.2f (target <= 3)\n' "$(echo "$o / $f" | bc -l)"
