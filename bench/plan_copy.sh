#!/usr/bin/env bash
# Planning the copy phase over 100,000 and 1,000,000 synthetic kept files
# (5 % case twins) into an empty library, once each. Prints seconds and peak
# memory of each run, the time ratio of the large run to the small one (10
# is linear) and the large run's peak against its target of 1 GiB.
# Usage: bench/plan_copy.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
BIN="$BUILD/bench/plan_copy_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target plan_copy_bench" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-plan-copy-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

run() {  # rows -> "seconds peak_mib"
  "$BIN" "$WORK/w$1" "$1" | awk '{for (i = 1; i < NF; i++) { if ($i == "seconds") s = $(i+1); if ($i == "peak_rss_mib") m = $(i+1) } print s, m}'
  rm -rf "$WORK/w$1"
}
read -r small_s small_m < <(run 100000)
read -r large_s large_m < <(run 1000000)
echo "100,000 rows:   ${small_s} s, peak ${small_m} MiB"
echo "1,000,000 rows: ${large_s} s, peak ${large_m} MiB"
awk -v a="$small_s" -v b="$large_s" -v m="$large_m" 'BEGIN {
  printf "time 1,000,000 / 100,000: %.2f (10 is linear)\n", b / a
  printf "peak at 1,000,000 / 1 GiB: %.3f (target below 1)\n", m / 1024
}'
