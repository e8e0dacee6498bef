#!/usr/bin/env bash
# The effective-date rebuild on a generated job (default 100,000 kept files;
# pass 1000000 for the large run) against its floor: the sqlite3 tool running
# the rebuild's file query and inserting as many rows in one transaction.
# Prints the median times, the ratio ours/sqlite3 (target at most 3) and the
# rebuild's peak memory.
# Usage: bench/effective_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-100000}
RUNS=${3:-5}
BIN="$BUILD/bench/effective_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target effective_bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-effective-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
cat > "$WORK/floor.sql" <<'SQL'
BEGIN;
DELETE FROM date_effective WHERE job_id=1;
INSERT INTO date_effective(file_id, job_id, date, tz_offset_min, tz_source, precision, fixes, gps_lat, gps_lon,
                           gps_alt, gps_from, caption, title, body_key)
SELECT f.id, 1, f.best_date, f.tz_offset_min, f.date_source, 'second', coalesce(f.folder_name, ''), f.gps_lat,
       f.gps_lon, f.gps_alt, sc.description, sc.title, f.album, f.make || '|' || f.model
FROM files f JOIN ledger l ON l.file_id=f.id AND l.outcome='kept'
LEFT JOIN sidecars sc ON sc.id=f.sidecar_id
LEFT JOIN organize_files o ON o.file_id=f.id
WHERE f.job_id=1 AND f.kind IN ('photo','video') AND (f.blake3 IS NOT NULL OR f.light_key IS NOT NULL)
  AND NOT EXISTS (SELECT 1 FROM apply_set_aside a WHERE a.file_id=f.id)
ORDER BY f.id;
COMMIT;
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
        out = subprocess.run(cmd, input=stdin, text=True, stdout=subprocess.PIPE, check=True).stdout
        wall[name].append(time.perf_counter() - t0)
        if name == "ours":
            last = out
med = {k: statistics.median(v) for k, v in wall.items()}
print(last.rstrip())
print(f"ours, whole process    median {med['ours']*1000:8.1f} ms")
print(f"sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
print(f"ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (target <= 3x)")
PY
