#!/usr/bin/env bash
# The page's life map and certificate replies on a generated job (default
# 1,000,000 photos and videos with 500,000 Takeout sidecars, made by
# life_map_bench, with a finished build's run row) against their floor: the
# sqlite3 tool running the same statements and writing their rows to
# /dev/null. Ours adds the map's unique-photo test, cells and gazetteer, the
# ledger audit's tallies and the JSON replies on top of those reads. The
# certificate's floor leaves out the two small reads of settings and
# undecided groups.
# Prints the median times, the ratios ours/sqlite3 (target at most 1.5) and
# each run's peak memory.
# Usage: bench/cards_commands_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-1000000}
RUNS=${3:-5}
MAKER="$BUILD/bench/life_map_bench"
BIN="$BUILD/bench/cards_commands_bench"
for b in "$MAKER" "$BIN"; do
  [ -x "$b" ] || { echo "build $b first: cmake --preset release && cmake --build --preset release --target life_map_bench cards_commands_bench" >&2; exit 1; }
done
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-cards-commands-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$MAKER" make "$WORK/photo-marmix.db" "$ROWS"
sqlite3 "$WORK/photo-marmix.db" \
  "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES (1, '/lib', 'done', 'done', 0, 0)"

cat > "$WORK/life_map.sql" <<'SQL'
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

cat > "$WORK/certificate.sql" <<'SQL'
SELECT id FROM files NOT INDEXED WHERE job_id=1;
SELECT outcome, job_id=1, file_id FROM ledger;
SELECT count(*) FROM metadata_enriched WHERE job_id=1 AND method<>'none';
SELECT count(*) FROM metadata_enriched m WHERE m.job_id=1 AND (NOT EXISTS(SELECT 1 FROM library_files lf WHERE lf.file_id=m.file_id AND lf.blake3=m.library_blake3) OR NOT EXISTS(SELECT 1 FROM ledger l WHERE l.file_id=m.file_id AND l.outcome='kept'));
SELECT count(*) FROM library_files lf JOIN files f ON f.id=lf.file_id WHERE lf.job_id=1 AND f.blake3 IS NULL;
SELECT count(*) FROM ledger l WHERE l.job_id=1 AND l.outcome IN ('duplicate_of','merged_into') AND (l.target_file_id IS NULL OR NOT EXISTS(SELECT 1 FROM ledger t WHERE t.file_id=l.target_file_id AND t.outcome='kept'));
SELECT l.outcome, count(*), coalesce(sum(f.size),0) FROM ledger l JOIN files f ON f.id=l.file_id WHERE f.job_id=1 GROUP BY l.outcome;
SELECT library, state, phase, elapsed_secs, error, receipt FROM apply_runs WHERE job_id=1;
SELECT count(*), coalesce(sum(f.size),0) FROM apply_set_aside a JOIN files f ON f.id=a.file_id JOIN ledger l ON l.file_id=f.id WHERE a.job_id=1 AND l.outcome IN ('kept','set_aside');
SELECT count(*), coalesce(sum(size),0) FROM files WHERE job_id=1;
SELECT library, state, phase, elapsed_secs, error, receipt FROM apply_runs WHERE job_id=1;
SELECT coalesce(sum(size),0) FROM files WHERE job_id=1;
SELECT id, kind, path, read_only FROM sources WHERE job_id=1 ORDER BY id;
SELECT count(*), coalesce(sum(EXISTS(SELECT 1 FROM ledger l WHERE l.file_id=f.id)),0), coalesce(sum(f.size),0) FROM files f WHERE f.job_id=1 AND f.source_id=1;
SQL

python3 - "$BIN" "$WORK" "$RUNS" <<'PY'
import statistics, subprocess, sys, time
bin_, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
db = f"{work}/photo-marmix.db"
for reply in ("life_map", "certificate"):
    floor = open(f"{work}/{reply}.sql").read()
    cmds = {"ours": ([bin_, "run", db, reply], None), "sqlite3": (["sqlite3", db], floor)}
    wall = {k: [] for k in cmds}
    last = ""
    for cmd, stdin in cmds.values():  # warm the page cache
        subprocess.run(cmd, input=stdin, text=True, stdout=subprocess.DEVNULL, check=True)
    for _ in range(runs):  # interleaved so drift hits both alike
        for name, (cmd, stdin) in cmds.items():
            t0 = time.perf_counter()
            out = subprocess.run(cmd, input=stdin, text=True,
                                 stdout=subprocess.PIPE if name == "ours" else subprocess.DEVNULL, check=True).stdout
            wall[name].append(time.perf_counter() - t0)
            if name == "ours":
                last = out
    med = {k: statistics.median(v) for k, v in wall.items()}
    print(last.rstrip())
    print(f"{reply}: ours, whole process    median {med['ours']*1000:8.1f} ms")
    print(f"{reply}: sqlite3, whole process median {med['sqlite3']*1000:8.1f} ms")
    print(f"{reply}: ratio ours/sqlite3: {med['ours'] / med['sqlite3']:.2f}x (target <= 1.5x)")
PY
