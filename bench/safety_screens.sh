#!/usr/bin/env bash
# The cloud proof paged in to 5,000 items and a 50-source checklist on gate changes.
set -euo pipefail
cd "$(dirname "$0")/.."
exec node bench/safety_screens.mjs
