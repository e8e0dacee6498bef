#!/usr/bin/env bash
# Whole-run scan benchmark: 100,000 small files (no images: QuickTime names
# over plain bytes, so every file is read and hashed but none is decoded),
# 30 % of them sharing a size with another file. On the same warm tree, in
# one run: our scan through a release pm-host against `jdupes -r` and
# `rdfind -dryrun true`, then a rescan of the unchanged tree against
# `find -printf '%s %T@\n'`. Prints the times, the ratios and the scan's own
# phase timings from its log. The first scan and jdupes take turns, each
# run `runs` times (the scan into a new home each time); their medians are
# compared. The rescans and find are the best of `runs`.
# Targets: scan no slower than jdupes; rescan at most 2x find.
# Usage: bench/scan_vs_peers.sh [build/release/app/pm-host] [files] [runs]
# Peers: bench/setup.sh.
set -euo pipefail
HOST=$(realpath "${1:-build/release/app/pm-host}")
N=${2:-100000}
RESCANS=${3:-3}
for tool in jdupes rdfind python3 bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool: run bench/setup.sh" >&2; exit 1; }
done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

python3 - "$TREE" "$N" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
shared = max(1, int(n * 0.3))
for i in range(n):
    d = os.path.join(root, f"d{i % 500:03d}")
    os.makedirs(d, exist_ok=True)
    if i < shared:
        size = 64 + (i // 3)            # groups of three files share a size
    else:
        size = 64 + shared // 3 + 1 + (i - shared)  # every other size unique
    body = (f"{i}-".encode() * (size // 2 + 8))[:size]
    with open(os.path.join(d, f"f{i}.mov"), "wb") as f:
        f.write(body)
PY
sync
# Every tool runs on a warm page cache.
find "$TREE" -type f -exec cat {} + >/dev/null

now() { date +%s.%N; }
since() { echo "$(now) - $1" | bc -l; }
run_scan() { python3 "$(dirname "$0")/drive_scan.py" "$HOST" "$1" "$TREE"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
firsts=""
jds=""
for i in $(seq "$RESCANS"); do
  HOME_DIR="$WORK/home$i"; mkdir -p "$HOME_DIR"
  firsts+="$(run_scan "$HOME_DIR")"$'\n'
  t0=$(now); jdupes -r -q "$TREE" >/dev/null || true; jds+="$(since "$t0")"$'\n'
done
ours=$(printf '%s' "$firsts" | median)
jd=$(printf '%s' "$jds" | median)
t0=$(now); (cd "$WORK" && rdfind -dryrun true "$TREE" >/dev/null) || true; rd=$(since "$t0")
# Best of several runs for both: the rescan of an unchanged tree against find.
re=""
fd=""
for _ in $(seq "$RESCANS"); do
  t=$(run_scan "$HOME_DIR")
  if [ -z "$re" ] || [ "$(echo "$t < $re" | bc -l)" = 1 ]; then re=$t; fi
  t0=$(now); find "$TREE" -printf '%s %T@\n' >/dev/null; t=$(since "$t0")
  if [ -z "$fd" ] || [ "$(echo "$t < $fd" | bc -l)" = 1 ]; then fd=$t; fi
done

printf 'files: %s   load average: %s\n' "$N" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'first scans: %s\njdupes:      %s\n' "$(printf '%s' "$firsts" | tr '\n' ' ')" "$(printf '%.3f ' $jds)"
printf 'scan   %.2fs  jdupes %.2fs (medians)  rdfind %.2fs\n' "$ours" "$jd" "$rd"
printf 'ratio scan/jdupes %.2f (target <= 1)  scan/rdfind %.2f\n' "$(echo "$ours / $jd" | bc -l)" \
  "$(echo "$ours / $rd" | bc -l)"
printf 'rescan %.2fs  find -printf %.2fs  ratio %.2f (target <= 2)\n' "$re" "$fd" "$(echo "$re / $fd" | bc -l)"
phases() { grep -h 'scan phase' "$HOME_DIR"/s/*/logs/photo-marmix.log | sed 's/^[^ ]* INFO  /  /'; }
echo "first scan phases:"; phases | head -n 10
echo "last rescan phases:"; phases | tail -n 5
