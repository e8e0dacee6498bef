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
. bench/vs_sqlite_lib.sh
vs_sqlite_start effective_bench effective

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

whole_process_vs_sqlite "$WORK/photo-marmix.db" "$WORK/floor.sql" "$RUNS"
