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
BIN="$BUILD/bench/analysis_input_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target analysis_input_bench" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "missing sqlite3 (package sqlite3)" >&2; exit 1; }
WORK=$(mktemp -d "${TMPDIR:-/tmp}/pm-input-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

"$BIN" make "$WORK/photo-marmix.db" "$ROWS"
"$BIN" sql > "$WORK/load.sql"

python3 bench/query_vs_sqlite.py "$BIN" load "$WORK/photo-marmix.db" "$WORK/load.sql" "$RUNS" "load + group + plan" 1.5
