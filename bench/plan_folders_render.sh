#!/usr/bin/env bash
# The folders card's first render and "Expand all" over 2,000 events.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/plan_folders_render.mjs
