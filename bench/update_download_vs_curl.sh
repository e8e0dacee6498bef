#!/usr/bin/env bash
# Downloading and checking a signed release from a loopback HTTPS server:
# the update's install (download with the signature's hash taken as it
# streams, the check, the sync and the swap) against `curl -o` followed by
# `minisign -V` on the same file from the same server, in one run.
# Target ours / (curl + minisign) <= 1.2. PM_BENCH_MB sets the size (200).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench}
mb=${PM_BENCH_MB:-200}
work=$(mktemp -d "${PM_BENCH_DIR:-/var/tmp}/update-download.XXXXXX")
trap 'exec 3>&-; rm -rf "$work"' EXIT
seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

head -c "$((mb * 1048576))" /dev/urandom >"$work/release.bin"
minisign -G -W -p "$work/key.pub" -s "$work/key.sec" >/dev/null
minisign -S -s "$work/key.sec" -m "$work/release.bin" -x "$work/release.minisig" -t "version:1.0.0" >/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$work/ext.cnf"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/ca.key" \
  -out "$work/ca.pem" -days 1 -subj /CN=bench-ca 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/server.key" \
  -out "$work/server.csr" -subj /CN=127.0.0.1 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial \
  -out "$work/server.pem" -days 1 -extfile "$work/ext.cnf" 2>/dev/null

exec 3> >("$bin/update_download_bench" serve "$work/release.bin" "$work/server.pem" "$work/server.key" >"$work/port")
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="https://127.0.0.1:$(cat "$work/port")/release.bin"

# One warm-up fetch each way, so both read the served file from the cache.
curl -s --cacert "$work/ca.pem" -o /dev/null "$url"
mkdir -p "$work/ours" && printf '#!/bin/sh\n' >"$work/ours/photo-marmix" && chmod 755 "$work/ours/photo-marmix"

peer_s=$(seconds bash -c "curl -s --cacert '$work/ca.pem' -o '$work/peer.bin' '$url' && minisign -Vm '$work/peer.bin' -p '$work/key.pub' -x '$work/release.minisig' >/dev/null")
ours_line=$("$bin/update_download_bench" install "$url" "$work/release.minisig" "$work/key.pub" "$work/ca.pem" "$work/ours")
ours_s=$(echo "$ours_line" | cut -d' ' -f2)
cmp -s "$work/release.bin" "$work/ours/photo-marmix" || { echo "installed file differs" >&2; exit 1; }
printf '%d MiB release\n' "$mb"
printf 'curl -o + minisign -V:   %.2f s\n' "$peer_s"
printf 'install (ours):          %.2f s (download and hash done at %.2f s)\n' "$ours_s" "$(echo "$ours_line" | cut -d' ' -f5)"
printf 'ratio (ours / peer):     %.2f  (target <= 1.2)\n' "$(echo "$ours_s / $peer_s" | bc -l)"
