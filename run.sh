#!/usr/bin/env bash
# Builds the release preset when needed and starts Photo Marmix.
set -euo pipefail
cd "$(dirname "$0")"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/app/photo-marmix ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found. On a machine without one, run: xvfb-run -a ./run.sh" >&2
    exit 1
  fi
  exec build/release/app/photo-marmix "$@"
fi
echo "photo-marmix was not built" >&2
exit 1
