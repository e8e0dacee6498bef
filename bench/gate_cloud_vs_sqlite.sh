#!/usr/bin/env bash
# The safe-to-erase gate over every source and the Google Photos proof on a
# generated job (default 1,000,000 files over ten sources) against the
# sqlite3 tool running the same reads: the gate's counts per source (one
# grouped query each), and the proof's loads and metadata reads. Prints the medians, the ratios
# ours/sqlite3 (target at most 1.5) and the proof's peak memory (target
# under 1 GiB).
# Usage: bench/gate_cloud_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-1000000}
RUNS=${3:-5}
. bench/vs_sqlite_lib.sh
vs_sqlite_start gate_cloud_bench gate

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"

{
  echo "SELECT state, updated_at FROM apply_runs WHERE job_id=1;"
  echo "SELECT id, library, at, manifest, listed, ok, bytes, missing, mismatched, unreadable FROM verify_runs WHERE job_id=1 ORDER BY id DESC LIMIT 1;"
  echo "SELECT * FROM backup_runs WHERE job_id=1 ORDER BY id DESC LIMIT 1;"
  for s in 1 2 3 4 5 6 7 8 9 10; do
    cat <<SQL
SELECT count(*), coalesce(sum(l.file_id IS NULL), 0),
 coalesce(sum(l.outcome IN ('duplicate_of','merged_into') AND (l.target_file_id IS NULL OR NOT EXISTS(
   SELECT 1 FROM ledger t WHERE t.file_id=l.target_file_id AND t.outcome='kept'))), 0),
 coalesce(sum((l.outcome IN ('kept','set_aside','merged_into') AND NOT EXISTS(
   SELECT 1 FROM library_files lf WHERE lf.file_id=f.id))
   OR (l.outcome='duplicate_of' AND NOT EXISTS(SELECT 1 FROM library_files lf WHERE lf.file_id=l.target_file_id))), 0),
 coalesce(sum(l.outcome='skipped'), 0), coalesce(sum(l.outcome='skipped' AND f.is_package=1), 0),
 coalesce(sum(l.outcome IN ('unreadable','skipped_non_media')), 0)
FROM files f LEFT JOIN ledger l ON l.file_id=f.id WHERE f.job_id=1 AND f.source_id=$s;
SQL
  done
} > "$WORK/gate.sql"

cat > "$WORK/proof.sql" <<'SQL'
SELECT id, kind, path FROM sources WHERE job_id=1 ORDER BY id;
SELECT count(*) FROM files WHERE job_id=1;
SELECT f.id, f.source_id, f.kind, f.size, f.rel_path, f.zip_entry, f.album, f.best_date, l.outcome, l.target_file_id FROM files f LEFT JOIN ledger l ON l.file_id=f.id WHERE f.job_id=1;
SELECT file_id, dest_path FROM library_files WHERE job_id=1;
SELECT file_id, date FROM date_effective WHERE job_id=1 AND date IS NOT NULL;
SELECT file_id, '' FROM library_verified WHERE job_id=1 AND ok=1;
SELECT count(*) FROM apply_runs WHERE job_id=1 AND state='done';
SELECT m.group_id, m.file_id FROM analysis_members m JOIN analysis_groups g ON g.id=m.group_id WHERE g.job_id=1 AND g.class IN ('duplicate','same_photo','resaved','smaller_copy');
SELECT keeper_file_id, field, source_file_id FROM merge_plan WHERE job_id=1 AND source='takeout_json';
SELECT file_id, fixes, gps_from, caption, title FROM date_effective WHERE job_id=1;
SELECT DISTINCT name FROM organize_albums WHERE job_id=1 AND kind='takeout';
SELECT file_id FROM metadata_enriched WHERE job_id=1 AND method<>'none';
SQL

echo "== gate_status over 10 sources"
python3 bench/query_vs_sqlite.py "$BIN" gate "$WORK/photo-marmix.db" "$WORK/gate.sql" "$RUNS" "gate_status" 1.5
echo "== cloud_proof (Google Photos: 3 of 10 sources)"
python3 bench/query_vs_sqlite.py "$BIN" proof "$WORK/photo-marmix.db" "$WORK/proof.sql" "$RUNS" "cloud_proof" 1.5
echo "(peak memory target for cloud_proof: under 1024 MiB)"
