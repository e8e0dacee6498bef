#!/usr/bin/env bash
# Walks a generated tree of 100,000 files (warm cache) with our walker and
# with `find -printf '%s %T@\n'`, in one run, and prints the median times and
# the ratio find/ours (above 1: we are faster).
# Usage: bench/walk_vs_find.sh [BUILD_DIR] [WORKERS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
WORKERS=${2:-8}
BIN="$BUILD/bench/walk_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target walk_bench" >&2; exit 1; }
TREE=$(mktemp -d "${TMPDIR:-/tmp}/pm-walk-XXXXXX")
trap 'rm -rf "$TREE"' EXIT

python3 - "$TREE" <<'PY'
import os, sys
root = sys.argv[1]
# 100 top folders x 20 subfolders x 50 files = 100,000 files in 2,100 folders.
for a in range(100):
    for b in range(20):
        d = os.path.join(root, f"{a:03d} Trip", f"{b:02d}")
        os.makedirs(d)
        for f in range(50):
            with open(os.path.join(d, f"IMG_{f:04d}.JPG"), "wb") as fh:
                fh.write(b"x" * (f + 1))
PY

python3 - "$BIN" "$TREE" "$WORKERS" <<'PY'
import subprocess, sys, time, statistics
bin_, tree, workers = sys.argv[1], sys.argv[2], sys.argv[3]
runs = {
    "find": ["find", tree, "-printf", "%s %T@\n"],
    f"walk ({workers} listing workers)": [bin_, "walk", tree, workers],
    "walk (no listing workers)": [bin_, "walk", tree, "0"],
    "walk (workers once warm)": [bin_, "walk", tree, "warm"],
}
times = {k: [] for k in runs}
for cmd in runs.values():  # warm the cache
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
for _ in range(9):  # interleaved so drift hits every tool alike
    for name, cmd in runs.items():
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times[name].append(time.perf_counter() - t0)
lines = {name: int(subprocess.run(cmd, capture_output=True, check=True).stdout.count(b"\n")) for name, cmd in runs.items()}
med = {k: statistics.median(v) for k, v in times.items()}
for name in runs:
    print(f"{name:32s} median {med[name]*1000:8.1f} ms  ({lines[name]} lines)")
for name in list(runs)[1:]:
    print(f"ratio find/{name}: {med['find'] / med[name]:.2f}x")
PY
