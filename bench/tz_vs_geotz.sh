#!/usr/bin/env bash
# Zone lookups at the same 1,000,000 random positions (uniform in latitude
# and longitude) with ours and with geo-tz's find after preCache(), in one
# run, and the ratio of the rates (above 1: we are faster).
# Needs `npm ci` in tools/tzbounds (geo-tz is pinned there).
# Usage: bench/tz_vs_geotz.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
BIN="$BUILD/bench/tz_lookup_bench"
[ -x "$BIN" ] || { echo "build $BIN first: cmake --preset release && cmake --build --preset release --target tz_lookup_bench" >&2; exit 1; }
[ -d tools/tzbounds/node_modules/geo-tz ] || { echo "run npm ci in tools/tzbounds first" >&2; exit 1; }
POS=$(mktemp "${TMPDIR:-/tmp}/pm-tz-XXXXXX")
trap 'rm -f "$POS"' EXIT

python3 - "$POS" <<'PY'
import random, struct, sys
rnd = random.Random(29)
with open(sys.argv[1], "wb") as f:
    for _ in range(1_000_000):
        f.write(struct.pack("<dd", rnd.uniform(-90, 90), rnd.uniform(-180, 180)))
PY

ours=$("$BIN" positions "$POS")
theirs=$(cd tools/tzbounds && node --input-type=module - "$POS" <<'JS'
import fs from 'node:fs'
import { find, preCache } from 'geo-tz'
preCache()
const buf = fs.readFileSync(process.argv[2])
const pos = new Float64Array(buf.buffer, buf.byteOffset, buf.length / 8)
const t0 = process.hrtime.bigint()
let found = 0
for (let i = 0; i < pos.length; i += 2) found += find(pos[i], pos[i + 1]).length > 0
const secs = Number(process.hrtime.bigint() - t0) / 1e9
console.log(`${Math.round(pos.length / 2 / secs)} lookups/s (${found} of ${pos.length / 2} with a zone)`)
JS
)
echo "ours:   $ours"
echo "geo-tz: $theirs"
python3 -c "import sys; a=float(sys.argv[1]); b=float(sys.argv[2]); print(f'ratio ours/geo-tz: {a/b:.1f}x')" "${ours%% *}" "${theirs%% *}"
