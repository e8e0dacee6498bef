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
. bench/vs_sqlite_lib.sh
vs_sqlite_start life_map_bench life-map

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
whole_process_vs_sqlite "$WORK/photo-marmix.db" bench/life_map_floor.sql "$RUNS" 1.5
