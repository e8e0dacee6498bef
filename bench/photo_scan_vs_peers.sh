#!/usr/bin/env bash
# Whole-run photo scan benchmark: a generated tree of JPEGs (originals, exact
# copies, resized and re-encoded near copies). Times our scan through a
# release pm-host (add_source, start_scan, until "scan-done": metadata,
# fingerprints, hashing) against findimagedupes on the same JPEGs, and
# against the bare TurboJPEG decode floor (every file decoded once at full
# size on all cores), and prints the ratios. The page cache is warmed first
# and each of ours and the floor is the median of three runs.
# Usage: bench/photo_scan_vs_peers.sh [build/release] [count=3000] [width height]
set -euo pipefail
BUILD=${1:-build/release}
N=${2:-3000}
W=${3:-2000}
H=${4:-1500}
HOST="$BUILD/app/pm-host"
TOOL="$BUILD/bench/photo_tree_bench"
for t in "$HOST" "$TOOL"; do [ -x "$t" ] || { echo "missing $t (build the release preset)" >&2; exit 1; }; done
command -v findimagedupes >/dev/null || { echo "findimagedupes missing: run bench/setup.sh" >&2; exit 1; }
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

"$TOOL" make "$TREE" "$N" "$W" "$H"
find "$TREE" -type f -exec cat {} + >/dev/null  # warm the page cache

now() { date +%s.%N; }
median3() { printf '%s\n' "$@" | sort -g | sed -n 2p; }

run_scan() {  # home; prints seconds from start to scan-done and the file count
  python3 - "$HOST" "$1" "$TREE" <<'PY'
import json, os, subprocess, sys, time
host, home, tree = sys.argv[1:]
env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/d", XDG_STATE_HOME=f"{home}/s",
           XDG_CACHE_HOME=f"{home}/c", XDG_CONFIG_HOME=f"{home}/g")
start = time.monotonic()
p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
p.stdin.write(json.dumps({"id": 1, "cmd": "add_source", "args": {"path": tree}}) + "\n")
p.stdin.write(json.dumps({"id": 2, "cmd": "start_scan"}) + "\n")
p.stdin.flush()
files = -1
for line in p.stdout:
    if '"scan-error"' in line:
        sys.exit("scan failed: " + line)
    if '"scan-done"' in line:
        files = json.loads(line)["payload"]["summary"]["files"]
        break
secs = time.monotonic() - start
p.stdin.close()
p.wait()
print(f"{secs:.3f} {files}")
PY
}

ours=(); floors=()
for i in 1 2 3; do
  rm -rf "$WORK/home"; mkdir -p "$WORK/home"
  read -r secs files < <(run_scan "$WORK/home")
  ours+=("$secs")
  read -r _ fsecs _ mpx < <("$TOOL" floor "$TREE")
  floors+=("$fsecs")
done
o=$(median3 "${ours[@]}")
f=$(median3 "${floors[@]}")

t0=$(now); findimagedupes -R -q "$TREE" >"$WORK/fid.txt" 2>/dev/null || true; t1=$(now)
fid=$(echo "$t1 - $t0" | bc -l)

printf 'photos: %s (%s rows), %s megapixels, %s threads\n' "$N" "$files" "$mpx" "$(nproc)"
printf 'our scan %.2fs (runs: %s)\n' "$o" "${ours[*]}"
printf 'decode floor %.2fs (runs: %s)\n' "$f" "${floors[*]}"
printf 'findimagedupes %.2fs (%s duplicate sets)\n' "$fid" "$(wc -l <"$WORK/fid.txt")"
printf 'ratio findimagedupes/scan %.1f (target >= 50)\n' "$(echo "$fid / $o" | bc -l)"
printf 'ratio scan/floor %.2f (target <= 3)\n' "$(echo "$o / $f" | bc -l)"
