#!/usr/bin/env bash
# The comparison's load, asset grouping and disk plan on a generated job of 1,000,000 files (10
# sources, Live Photo and RAW+JPEG pairs, Takeout sidecars, a Takeout zip),
# against the sqlite3 tool running the same statement with its rows thrown
# away, in one run. Prints the median times, the ratio ours/sqlite3 (target
# at most 1.5) and the memory of the loaded list (target at most 1 GiB).
# Usage: bench/analysis_input_vs_sqlite.sh [BUILD_DIR] [ROWS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
ROWS=${2:-1000000}
RUNS=${3:-5}
. bench/vs_sqlite_lib.sh
vs_sqlite_start analysis_input_bench input

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
"$BIN" sql > "$WORK/load.sql"

python3 bench/query_vs_sqlite.py "$BIN" load "$WORK/photo-marmix.db" "$WORK/load.sql" "$RUNS" "load + group + plan" 1.5
