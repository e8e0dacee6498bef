#!/usr/bin/env bash
# No-op command round trip through the window's native bridge (page ->
# message handler -> command thread -> reply on the main thread -> page),
# measured in the page over 300 batches of 20 calls. Release build of the
# scriptable photo-marmix-check, virtual display, temporary home. Prints p50
# and p99 in microseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/app/photo-marmix-check}
. tests/window/window_env.sh
PM_WINDOW_CHECK=$PWD/bench/window_bridge.js xvfb-run -a dbus-run-session -- "$bin"
