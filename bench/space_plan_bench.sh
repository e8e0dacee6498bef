#!/usr/bin/env bash
# plan_space on a job of 1,000,000 generated files (ledger outcomes, review
# groups, files already in the library), against the sqlite3 tool running
# the plan's aggregate statements with their rows thrown away, in one run.
# Prints the median times and the ratio ours/sqlite3 (target at most 3).
# Usage: bench/space_plan_bench.sh [BUILD_DIR] [FILES] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
FILES_N=${2:-1000000}
RUNS=${3:-5}
. bench/vs_sqlite_lib.sh
vs_sqlite_start space_plan_bench space

"$BIN" make "$WORK/photo-marmix.db" "$FILES_N"
"$BIN" sql > "$WORK/plan.sql"

python3 bench/query_vs_sqlite.py "$BIN" plan "$WORK/photo-marmix.db" "$WORK/plan.sql" "$RUNS" "plan_space" 3
