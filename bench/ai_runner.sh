#!/usr/bin/env bash
# The AI client runner's reaction to cancel and time-out: median time from
# the flag (or the time-out) to the runner's return, against the 100 ms the
# naming job allows, with the floor of killing and reaping by hand.
# RUNS defaults to 20. The child is sleep(1): no AI client is run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench/ai_runner_bench}
"$bin" "$(command -v sleep)" "${1:-20}"
