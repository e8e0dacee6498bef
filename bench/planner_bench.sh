#!/usr/bin/env bash
# The library planner on a generated job (default 100,000 kept files; pass
# 1000000 for the large run) against its floor: the sqlite3 tool running the
# planner's file query and inserting as many organize_files rows in one
# transaction. Prints the median times, the ratio ours/sqlite3 (target at
# most 3) and the planner's peak memory (target under 1 GiB at 1,000,000).
# Usage: bench/planner_bench.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-100000}
RUNS=${3:-5}
. bench/vs_sqlite_lib.sh
vs_sqlite_start planner_bench planner

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
cat > "$WORK/floor.sql" <<'SQL'
BEGIN;
DELETE FROM organize_files WHERE job_id=1;
INSERT INTO organize_files(file_id, job_id, dest, event_id, kind)
SELECT f.id, 1, coalesce(lf.dest_path, coalesce(dp.date, p.best_date, df.date, f.best_date, '') || '/' || p.rel_path
                 || coalesce(p.folder_name, p.album, p.collection, '') || p.zip_entry || f.zip_entry),
       p.gps_lat + p.gps_lon, CASE WHEN p.source_id=1 THEN 'month' ELSE 'event' END
FROM files f JOIN ledger l ON l.file_id=f.id AND l.outcome='kept'
LEFT JOIN assets a ON a.id=f.asset_id
LEFT JOIN files q ON q.id=a.primary_file_id
JOIN files p ON p.id=coalesce(q.id, f.id)
LEFT JOIN date_effective dp ON dp.file_id=p.id
LEFT JOIN date_effective df ON df.file_id=f.id
LEFT JOIN library_files lf ON lf.file_id=f.id
WHERE +f.job_id=1 AND NOT EXISTS (SELECT 1 FROM apply_set_aside s WHERE s.file_id=f.id)
ORDER BY f.id;
COMMIT;
SQL

whole_process_vs_sqlite "$WORK/photo-marmix.db" "$WORK/floor.sql" "$RUNS"
