#!/usr/bin/env bash
# BLAKE3 of a cached 1 GiB file on one thread: our hash_file against
# `b3sum --num-threads 1 --no-mmap` in the same run. Prints medians and the
# speed ratio (ours / b3sum; 1.0 or more means at least as fast).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench/hashio_bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file=$work/one-gib.bin
head -c $((1 << 30)) /dev/urandom >"$file"
cat "$file" >/dev/null  # into the page cache

runs=7
b3=()
for _ in $(seq $runs); do
  s=$(date +%s.%N); b3sum --num-threads 1 --no-mmap "$file" >/dev/null; e=$(date +%s.%N)
  b3+=("$(echo "$e - $s" | bc -l)")
done
b3_med=$(printf '%s\n' "${b3[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")

ours_ms=$(PM_BENCH_FILE=$file "$bin" --benchmark_filter='BM_HashFile' --benchmark_repetitions=$runs \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
print([b["real_time"] for b in d["benchmarks"] if b.get("aggregate_name") == "median"][0])')
ours=$(echo "$ours_ms / 1000" | bc -l)
printf 'b3sum --num-threads 1 --no-mmap: %.3f s (median of %d)\n' "$b3_med" "$runs"
printf 'hash_file:                        %.3f s (median of %d)\n' "$ours" "$runs"
printf 'speed ratio (b3sum time / ours):  %.2f  (target >= 0.90)\n' "$(echo "$b3_med / $ours" | bc -l)"
