#!/usr/bin/env bash
# The whole comparison run, load to commit, on a generated job of 1,000,000
# file rows without images (10 % exact copies), against the sqlite3 tool
# running the statements that run writes (recorded from one run, values
# filled in, in one transaction) on a copy of the same database, in one run.
# Each run starts from a fresh copy. Prints the median times, the ratio
# ours/sqlite3 (target at most 2) and our peak RSS (target at most 1.5 GiB).
# Usage: bench/analysis_run_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-1000000}
RUNS=${3:-3}
. bench/vs_sqlite_lib.sh
vs_sqlite_start analysis_run_bench run

mkdir -p "$WORK/made" "$WORK/rec" "$WORK/ours" "$WORK/peer"
"$BIN" make "$WORK/made/photo-marmix.db" "$ROWS"
cp "$WORK/made/photo-marmix.db" "$WORK/rec/"
"$BIN" run "$WORK/rec/photo-marmix.db" "$WORK/save.sql" >/dev/null
printf 'recorded %s statements (%s MB)\n' "$(grep -c ';$' "$WORK/save.sql")" "$(( $(stat -c %s "$WORK/save.sql") / 1000000 ))"

python3 - "$BIN" "$WORK" "$RUNS" <<'PY'
import os, re, shutil, statistics, subprocess, sys, time
bin_, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
made = f"{work}/made/photo-marmix.db"

def fresh(folder):
    for suffix in ("", "-wal", "-shm"):
        try:
            os.remove(f"{work}/{folder}/photo-marmix.db{suffix}")
        except FileNotFoundError:
            pass
    shutil.copy(made, f"{work}/{folder}/photo-marmix.db")
    subprocess.run(["cat", f"{work}/{folder}/photo-marmix.db"], stdout=subprocess.DEVNULL, check=True)

wall = {"ours": [], "sqlite3": []}
inner, rss, last = [], [], ""
for _ in range(runs):  # interleaved so drift hits both alike
    fresh("ours")
    t0 = time.perf_counter()
    out = subprocess.run([bin_, "run", f"{work}/ours/photo-marmix.db"], stdout=subprocess.PIPE, check=True).stdout
    wall["ours"].append(time.perf_counter() - t0)
    last = out.decode()
    inner.append(float(re.search(r"in ([0-9.]+) ms", last).group(1)) / 1000)
    rss.append(float(re.search(r"peak RSS ([0-9.]+) MiB", last).group(1)))
    fresh("peer")
    with open(f"{work}/save.sql") as sql:
        t0 = time.perf_counter()
        subprocess.run(["sqlite3", f"{work}/peer/photo-marmix.db"], stdin=sql, stdout=subprocess.DEVNULL, check=True)
        wall["sqlite3"].append(time.perf_counter() - t0)
med = {k: statistics.median(v) for k, v in wall.items()}
print(last.rstrip())
print(f"ours, whole process    median {med['ours']:7.2f} s (runs: {' '.join(f'{x:.2f}' for x in wall['ours'])})")
print(f"ours, load to commit   median {statistics.median(inner):7.2f} s")
print(f"sqlite3 < save.sql     median {med['sqlite3']:7.2f} s (runs: {' '.join(f'{x:.2f}' for x in wall['sqlite3'])})")
print(f"ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (load to commit alone {statistics.median(inner) / med['sqlite3']:.2f}x; target <= 2x)")
print(f"peak RSS {max(rss):.0f} MiB (target <= 1536 MiB)")
PY
