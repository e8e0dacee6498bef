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
BIN="$BUILD/bench/review_groups_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target review_groups_bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-review-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/photo-marmix.db" "$GROUPS_N"
"$BIN" sql > "$WORK/risk.sql"

python3 bench/query_vs_sqlite.py "$BIN" page "$WORK/photo-marmix.db" "$WORK/risk.sql" "$RUNS" "page" 2
