#!/usr/bin/env bash
# One page of review_groups (offset 0, limit 60) on a class of 200,000 groups
# of three members (600,000 member rows, generated), against the sqlite3 tool
# running the risk statement with its rows thrown away, in one run. Prints
# the median times and the ratio ours/sqlite3 (target at most 2).
# Usage: bench/review_groups_bench.sh [BUILD_DIR] [GROUPS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
GROUPS_N=${2:-200000}
RUNS=${3:-5}
BIN="$BUILD/bench/review_groups_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target review_groups_bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-review-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/photo-marmix.db" "$GROUPS_N"
"$BIN" sql > "$WORK/risk.sql"

python3 - "$BIN" "$WORK" "$RUNS" <<'PY'
import re, statistics, subprocess, sys, time
bin_, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = f"{work}/photo-marmix.db"
sql = open(f"{work}/risk.sql").read()
cmds = {
    "ours": [bin_, "page", db],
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
        out = subprocess.run(cmd, stdout=subprocess.PIPE if name == "ours" else subprocess.DEVNULL, check=True).stdout
        wall[name].append(time.perf_counter() - t0)
        if name == "ours":
            last = out.decode()
            inner.append(float(re.search(r"page: ([0-9.]+) ms", last).group(1)) / 1000)
med = {k: statistics.median(v) for k, v in wall.items()}
print(last.rstrip())
print(f"ours, whole process    median {med['ours']*1000:8.1f} ms")
print(f"ours, page alone       median {statistics.median(inner)*1000:8.1f} ms")
print(f"sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
print(f"ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (page alone {statistics.median(inner) / med['sqlite3']:.2f}x; target <= 2x)")
PY
