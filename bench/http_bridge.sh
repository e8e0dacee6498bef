#!/usr/bin/env bash
# No-op command round trip through the loopback host, measured in headless
# Chromium (bench/http_bridge.mjs). Release build; the harness gives the host
# and the browser a temporary home. Prints p50 and p99 in microseconds.
# Usage: bench/http_bridge.sh [build dir, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
PM_HOST=${1:-$root/build/release}/app/pm-host exec node "$root/bench/http_bridge.mjs"
