#!/usr/bin/env bash
# The comparison's load, asset grouping and disk plan on a generated job of 1,000,000 files (10
# sources, Live Photo and RAW+JPEG pairs, Takeout sidecars, a Takeout zip),
# against the sqlite3 tool running the same statement with its rows thrown
# away, in one run. Prints the median times, the ratio ours/sqlite3 (target
# at most 1.5) and the memory of the loaded list (target at most 1 GiB).
# Usage: bench/analysis_input_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-1000000}
RUNS=${3:-5}
BIN="$BUILD/bench/analysis_input_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target analysis_input_bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-input-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
"$BIN" sql > "$WORK/load.sql"

python3 - "$BIN" "$WORK" "$RUNS" <<'PY'
import re, statistics, subprocess, sys, time
bin_, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = f"{work}/photo-marmix.db"
sql = open(f"{work}/load.sql").read()
cmds = {
    "ours": [bin_, "load", db],
    "sqlite3": ["sqlite3", "-readonly", db, sql],
}
wall = {k: [] for k in cmds}
inner = []
last = ""
for cmd in cmds.values():  # warm the page cache
    subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
for _ in range(runs):  # interleaved so drift hits both alike
    for name, cmd in cmds.items():
        t0 = time.perf_counter()
        out = subprocess.run(cmd, stdout=subprocess.PIPE, check=True).stdout
        wall[name].append(time.perf_counter() - t0)
        if name == "ours":
            last = out.decode()
            inner.append(float(re.search(r"load \+ group \+ plan: ([0-9.]+) ms", last).group(1)) / 1000)
med = {k: statistics.median(v) for k, v in wall.items()}
print(last.rstrip())
print(f"ours, whole process   median {med['ours']*1000:8.1f} ms")
print(f"ours, load+group+plan median {statistics.median(inner)*1000:8.1f} ms")
print(f"sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
print(f"ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (load+group+plan alone {statistics.median(inner) / med['sqlite3']:.2f}x; target <= 1.5x)")
PY
