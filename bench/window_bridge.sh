#!/usr/bin/env bash
# No-op command round trip through the window's native bridge (page ->
# message handler -> command thread -> reply on the main thread -> page),
# measured in the page over 300 batches of 20 calls. Release build, virtual display,
# temporary home. Prints p50 and p99 in microseconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bin=${1:-build/release/app/photo-marmix}
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache
export XDG_STATE_HOME=$home/state XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1 NO_AT_BRIDGE=1 GDK_BACKEND=x11
PM_WINDOW_CHECK=$PWD/bench/window_bridge.js xvfb-run -a dbus-run-session -- "$bin"
