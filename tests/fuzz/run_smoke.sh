#!/usr/bin/env bash
# run_smoke.sh BINARY SCRATCH_CORPUS SEEDS SECONDS: a short libFuzzer run.
set -euo pipefail
bin=$1 scratch=$2 seeds=$3 secs=$4
mkdir -p "$scratch"
cd "$(dirname "$scratch")"
exec "$bin" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=20 \
  -print_final_stats=1 "$scratch" "$seeds"
