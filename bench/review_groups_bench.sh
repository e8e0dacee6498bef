#!/usr/bin/env bash
# One page of review_groups (offset 0, limit 60) on a class of 200,000 groups
# of three members (600,000 member rows, generated), against the sqlite3 tool
# running the risk statement with its rows thrown away, in one run. Prints
# the median times and the ratio ours/sqlite3 (target at most 2).
# Usage: bench/review_groups_bench.sh [BUILD_DIR] [GROUPS] [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
GROUPS_N=${2:-200000}
RUNS=${3:-5}
. bench/vs_sqlite_lib.sh
vs_sqlite_start review_groups_bench review

"$BIN" make "$WORK/photo-marmix.db" "$GROUPS_N"
"$BIN" sql > "$WORK/risk.sql"

python3 bench/query_vs_sqlite.py "$BIN" page "$WORK/photo-marmix.db" "$WORK/risk.sql" "$RUNS" "page" 2
