#!/usr/bin/env bash
# Opt-in: peak resident memory of a scan of 1,000,000 synthetic entries
# (small QuickTime-named files in 1,000 folders, many sizes shared), measured
# with /usr/bin/time -v around a release pm-host. Target: under 2 GiB.
# The tree needs about 5 GB and a million inodes: the script checks the free
# space and inodes of the work folder first and refuses below a safe margin.
# Usage: bench/scan_rss_1m.sh [build/release/app/pm-host] [entries] [work folder]
set -euo pipefail
HOST=$(realpath "${1:-build/release/app/pm-host}")
N=${2:-1000000}
BASE=${3:-${TMPDIR:-/tmp}}
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (package time)" >&2; exit 1; }

# Each small file takes one 4 KiB block and an inode; keep 10 GiB spare.
need_kb=$(( N * 5 + 10 * 1024 * 1024 ))
free_kb=$(df -Pk "$BASE" | awk 'NR==2 {print $4}')
free_inodes=$(df -Pi "$BASE" | awk 'NR==2 {print $4}')
if [ "$free_kb" -lt "$need_kb" ]; then
  echo "refused: $BASE has $((free_kb / 1024)) MiB free, needs $((need_kb / 1024)) MiB" >&2
  exit 2
fi
if [ "$free_inodes" != "-" ] && [ "$free_inodes" -lt $(( N + N / 10 + 100000 )) ]; then
  echo "refused: $BASE has $free_inodes free inodes, needs $(( N + N / 10 + 100000 ))" >&2
  exit 2
fi

WORK=$(mktemp -d -p "$BASE")
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"
python3 - "$TREE" "$N" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, f"d{i // 1000:04d}")
    if i % 1000 == 0:
        os.makedirs(d, exist_ok=True)
    size = 16 + i % 997
    with open(os.path.join(d, f"clip_{i:07d}.mov"), "wb") as f:
        f.write((f"{i}:".encode() * (size // 2 + 8))[:size])
PY

HOME_DIR="$WORK/home"; mkdir -p "$HOME_DIR"
secs=$(python3 "$(dirname "$0")/drive_scan.py" "$HOST" "$HOME_DIR" "$TREE" "$WORK/time.txt")
echo "scan: ${secs}s"
rss_kb=$(awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$WORK/time.txt")
grep -E 'Elapsed|Maximum resident' "$WORK/time.txt"
grep -h 'scan phase' "$HOME_DIR"/s/*/logs/photo-marmix.log | sed 's/^[^ ]* INFO  /  /'
printf 'entries: %s  peak RSS %.0f MiB (target < 2048 MiB)\n' "$N" "$(echo "$rss_kb / 1024" | bc -l)"
