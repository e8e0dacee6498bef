#!/usr/bin/env bash
# Listing a zip of 100,000 members: our reader (open + every name written
# out) against `unzip -Z1` on the same file in the same run. Prints medians
# and the time ratio (ours / unzip; target at most 1.5).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench/zip_bench}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
zip=$work/takeout-20240101T000000Z-001.zip
python3 - "$zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    for i in range(100_000):
        z.writestr(f"Takeout/Google Photos/Photos from {2000 + i % 24}/IMG_{i:06d}.jpg", b"x" * (i % 7))
PY
cat "$zip" >/dev/null

runs=9
un=()
for _ in $(seq $runs); do
  s=$(date +%s.%N); unzip -Z1 "$zip" >/dev/null; e=$(date +%s.%N)
  un+=("$(echo "$e - $s" | bc -l)")
done
un_med=$(printf '%s\n' "${un[@]}" | sort -g | sed -n "$(((runs + 1) / 2))p")
ours_ms=$(PM_BENCH_ZIP=$zip "$bin" --benchmark_filter=BM_ListZip --benchmark_repetitions=$runs \
  --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
d = json.load(sys.stdin)
print([b["real_time"] for b in d["benchmarks"] if b.get("aggregate_name") == "median"][0])')
ours=$(echo "$ours_ms / 1000" | bc -l)
printf 'unzip -Z1:    %.4f s (median of %d)\n' "$un_med" "$runs"
printf 'zip listing:  %.4f s (median of %d)\n' "$ours" "$runs"
printf 'time ratio (ours / unzip): %.2f  (target <= 1.5)\n' "$(echo "$ours / $un_med" | bc -l)"
