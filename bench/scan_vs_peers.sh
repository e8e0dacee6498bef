#!/usr/bin/env bash
# Whole-run scan benchmark: 100,000 small files, 30 % of them sharing a size
# with another file, no images. Times our scan through pm-host against
# jdupes -r and rdfind -dryrun true on the same tree, then a rescan of the
# unchanged tree against find -printf, and prints the ratios.
# Usage: bench/scan_vs_peers.sh [build/release/app/pm-host] [files]
set -euo pipefail
HOST=${1:-build/release/app/pm-host}
N=${2:-100000}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
TREE="$WORK/tree"

python3 - "$TREE" "$N" <<'PY'
import os, sys, random
root, n = sys.argv[1], int(sys.argv[2])
random.seed(7)
shared = max(1, int(n * 0.3))
for i in range(n):
    d = os.path.join(root, f"d{i % 500:03d}")
    os.makedirs(d, exist_ok=True)
    if i < shared:
        size = 64 + (i // 3)            # groups of three files share a size
    else:
        size = 64 + shared // 3 + 1 + (i - shared)  # every other size unique
    body = (f"{i}-".encode() * (size // 2 + 8))[:size]
    with open(os.path.join(d, f"f{i}.dat"), "wb") as f:
        f.write(body)
PY
sync

now() { date +%s.%N; }
run_scan() {  # home
  python3 - "$HOST" "$1" "$TREE" <<'PY'
import json, os, subprocess, sys
host, home, tree = sys.argv[1:]
env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/d", XDG_STATE_HOME=f"{home}/s",
           XDG_CACHE_HOME=f"{home}/c", XDG_CONFIG_HOME=f"{home}/g")
p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True)
p.stdin.write(json.dumps({"id": 1, "cmd": "add_source", "args": {"path": tree}}) + "\n")
p.stdin.write(json.dumps({"id": 2, "cmd": "start_scan"}) + "\n")
p.stdin.flush()
for line in p.stdout:
    if '"scan-done"' in line or '"scan-error"' in line:
        break
p.stdin.close()
p.wait()
PY
}

HOME_DIR="$WORK/home"; mkdir -p "$HOME_DIR"
t0=$(now); run_scan "$HOME_DIR"; t1=$(now)
ours=$(echo "$t1 - $t0" | bc -l)
t0=$(now); jdupes -r -q "$TREE" >/dev/null || true; t1=$(now)
jd=$(echo "$t1 - $t0" | bc -l)
t0=$(now); (cd "$WORK" && rdfind -dryrun true "$TREE" >/dev/null) || true; t1=$(now)
rd=$(echo "$t1 - $t0" | bc -l)
t0=$(now); run_scan "$HOME_DIR"; t1=$(now)
re=$(echo "$t1 - $t0" | bc -l)
t0=$(now); find "$TREE" -printf '%s %T@\n' >/dev/null; t1=$(now)
fd=$(echo "$t1 - $t0" | bc -l)

printf 'files: %s\n' "$N"
printf 'scan   %.2fs  jdupes %.2fs  rdfind %.2fs\n' "$ours" "$jd" "$rd"
printf 'ratio scan/jdupes %.2f (target <= 1)  scan/rdfind %.2f\n' "$(echo "$ours / $jd" | bc -l)" "$(echo "$ours / $rd" | bc -l)"
printf 'rescan %.2fs  find -printf %.2fs  ratio %.2f (target <= 2)\n' "$re" "$fd" "$(echo "$re / $fd" | bc -l)"
