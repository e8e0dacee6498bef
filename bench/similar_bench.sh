#!/usr/bin/env bash
# The near-duplicate candidate search on 100,000 and 1,000,000 generated
# photos in three shapes (uniform, near copies with one camera's bursts,
# Zipf-piled band values), each in a process of its own so the memory
# figure is that run's. Prints per run the bucket-size histogram, pair
# visits, distances, seconds on one thread and on all cores, our time over
# the counting-sort floor, and the search's memory. Exits non-zero when any
# run's outputs differ between thread counts.
# Targets at 1,000,000 uniform: all cores <= 6x the floor; memory <= 400 MiB.
# Usage: bench/similar_bench.sh [BUILD_DIR] [SIZES...]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
shift || true
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(100000 1000000)
BIN="$BUILD/bench/similar_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target similar_bench" >&2; exit 1; }

status=0
for n in "${SIZES[@]}"; do
  for shape in uniform near zipf; do
    "$BIN" --report "$n" "$shape" || { echo "FAILED: $n $shape (outputs differ or the run failed)" >&2; status=1; }
  done
done
exit "$status"
