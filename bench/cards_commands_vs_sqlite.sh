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
. bench/vs_sqlite_lib.sh
vs_sqlite_start cards_commands_bench cards-commands
MAKER="$BUILD/bench/life_map_bench"
[ -x "$MAKER" ] || { echo "build $MAKER first: cmake --preset release && cmake --build --preset release --target life_map_bench" >&2; exit 1; }

"$MAKER" make "$WORK/photo-marmix.db" "$ROWS"
sqlite3 "$WORK/photo-marmix.db" \
  "INSERT INTO apply_runs(job_id, library, state, phase, started_at, updated_at) VALUES (1, '/lib', 'done', 'done', 0, 0)"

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

whole_process_vs_sqlite "$WORK/photo-marmix.db" bench/life_map_floor.sql "$RUNS" 1.5 life_map
whole_process_vs_sqlite "$WORK/photo-marmix.db" "$WORK/certificate.sql" "$RUNS" 1.5 certificate
