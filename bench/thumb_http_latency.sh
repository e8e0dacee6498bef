#!/usr/bin/env bash
# Cached-hit latency of /thumb through pm-host --http: one photo rendered
# once, then a burst of 2,000 requests from 32 client threads; prints p50
# and p99 in milliseconds.
# Usage: bench/thumb_http_latency.sh [build dir, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
host=${1:-$root/build/release}/app/pm-host
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/run
mkdir -p "$work/src" "$XDG_RUNTIME_DIR"
convert -size 4000x3000 plasma:fractal -quality 90 "$work/src/a.jpg"
# First start creates the database; then one source and one file row.
echo | "$host" >/dev/null
db=$XDG_DATA_HOME/net.veldane.photomarmix/photo-marmix.db
size=$(stat -c %s "$work/src/a.jpg")
sqlite3 "$db" "INSERT INTO sources(job_id, kind, path) SELECT max(id), 'folder', '$work/src' FROM jobs;
  INSERT INTO files(job_id, source_id, rel_path, zip_entry, size, mtime, kind, ext, blake3)
  SELECT max(j.id), (SELECT max(id) FROM sources), 'a.jpg', '', $size, 0, 'photo', 'jpg', '$(printf 'ab%.0s' {1..32})' FROM jobs j;"
python3 - "$host" <<'PY'
import http.client, json, subprocess, sys, threading, time
p = subprocess.Popen([sys.argv[1], "--http"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
first = json.loads(p.stdout.readline())
port, token = first["port"], first["token"]
fid = 1
hdr = {"Cookie": "pm_token=" + token}
def get(conn):
    t0 = time.perf_counter()
    conn.request("GET", f"/thumb/{fid}?v=abab", headers=hdr)
    r = conn.getresponse(); r.read()
    return r.status, (time.perf_counter() - t0) * 1000
c = http.client.HTTPConnection("127.0.0.1", port)
status, ms = get(c)
print(f"first (render) status {status}: {ms:.1f} ms")
lat, lock = [], threading.Lock()
def worker(n):
    conn = http.client.HTTPConnection("127.0.0.1", port)
    for _ in range(n):
        s, ms = get(conn)
        with lock: lat.append(ms if s == 200 else float("inf"))
ts = [threading.Thread(target=worker, args=(2000 // 32 + (1 if i < 2000 % 32 else 0),)) for i in range(32)]
t0 = time.perf_counter()
for t in ts: t.start()
for t in ts: t.join()
wall = time.perf_counter() - t0
lat.sort()
print(f"2000 cached hits: p50 {lat[len(lat)//2]:.2f} ms, p99 {lat[int(len(lat)*0.99)]:.2f} ms, {len(lat)/wall:.0f} req/s")
p.stdin.close(); p.wait()
PY
