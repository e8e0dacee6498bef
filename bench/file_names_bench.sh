#!/usr/bin/env bash
# Library file names for 5,000 and 50,000 same-named photos (each with a
# sidecar) in one folder: time and name probes per file at each size, and
# the ratio of the times per file. Target: at most 1.5x.
# Usage: bench/file_names_bench.sh [BUILD_DIR] [SMALL LARGE]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
SMALL=${2:-5000}
LARGE=${3:-50000}
BIN="$BUILD/bench/file_names_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target file_names_bench" >&2; exit 1; }
"$BIN" --report "$SMALL" "$LARGE"
