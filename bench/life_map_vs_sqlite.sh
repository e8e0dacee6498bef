#!/usr/bin/env bash
# The life map on a generated job (default 1,000,000 photos and videos with
# 500,000 Takeout sidecars) against its floor: the sqlite3 tool running the
# same statement and writing its rows to /dev/null. The map adds the unique
# photo test, the cells and the gazetteer on top of that read.
# Prints the median times, the ratio ours/sqlite3 (target at most 1.5) and
# the run's peak memory.
# Usage: bench/life_map_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-1000000}
RUNS=${3:-5}
BIN="$BUILD/bench/life_map_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target life_map_bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-life-map-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
cat > "$WORK/floor.sql" <<'SQL'
SELECT coalesce(a.primary_file_id, f.id), coalesce(f.blake3, 'u' || f.light_key),
coalesce(de.gps_lat, f.gps_lat, (SELECT s.geo_lat FROM sidecars s WHERE s.matched_file_id=f.id AND s.geo_lat IS NOT NULL AND NOT (s.geo_lat=0 AND s.geo_lon=0) ORDER BY s.id LIMIT 1)),
coalesce(de.gps_lon, f.gps_lon, (SELECT s.geo_lon FROM sidecars s WHERE s.matched_file_id=f.id AND s.geo_lat IS NOT NULL AND NOT (s.geo_lat=0 AND s.geo_lon=0) ORDER BY s.id LIMIT 1)),
coalesce(de.date, f.best_date)
FROM files f
LEFT JOIN ledger l ON l.file_id=f.id
LEFT JOIN assets a ON a.id=f.asset_id
LEFT JOIN date_effective de ON de.file_id=f.id
WHERE f.job_id=1 AND f.kind IN ('photo','video') AND f.is_placeholder=0
AND (l.outcome IS NULL OR l.outcome='kept')
AND NOT EXISTS(SELECT 1 FROM apply_set_aside x WHERE x.file_id=f.id)
ORDER BY coalesce(a.primary_file_id, f.id), f.id;
SQL

python3 - "$BIN" "$WORK" "$RUNS" <<'PY'
import statistics, subprocess, sys, time
bin_, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = f"{work}/photo-marmix.db"
floor = open(f"{work}/floor.sql").read()
cmds = {"ours": ([bin_, "run", db], None), "sqlite3": (["sqlite3", db], floor)}
wall = {k: [] for k in cmds}
last = ""
for cmd, stdin in cmds.values():  # warm the page cache
    subprocess.run(cmd, input=stdin, text=True, stdout=subprocess.DEVNULL, check=True)
for _ in range(runs):  # interleaved so drift hits both alike
    for name, (cmd, stdin) in cmds.items():
        t0 = time.perf_counter()
        out = subprocess.run(cmd, input=stdin, text=True, stdout=subprocess.PIPE if name == "ours" else subprocess.DEVNULL, check=True).stdout
        wall[name].append(time.perf_counter() - t0)
        if name == "ours":
            last = out
med = {k: statistics.median(v) for k, v in wall.items()}
print(last.rstrip())
print(f"ours, whole process    median {med['ours']*1000:8.1f} ms")
print(f"sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
print(f"ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (target <= 1.5x)")
PY
