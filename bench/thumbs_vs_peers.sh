#!/usr/bin/env bash
# make_thumb at 320 px of a 24-megapixel JPEG and a 12-megapixel HEIC against
# vipsthumbnail -s 320 and heif-thumbnailer -s 320 on the same files in one
# run. Medians of 9 runs each; prints the ratios (ours / peer).
# Usage: bench/thumbs_vs_peers.sh [build dir, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release}/bench/thumbs_bench
for t in vipsthumbnail heif-thumbnailer heif-enc convert; do
  command -v "$t" >/dev/null || { echo "missing $t (run bench/setup.sh)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 6000x4000 plasma:fractal -quality 90 "$work/p24.jpg"
convert -size 4000x3000 plasma:fractal "$work/p12.png"
heif-enc -q 80 "$work/p12.png" -o "$work/p12.heic" >/dev/null

median_ms() {  # command... ; median wall time of 9 runs in ms
  local times=()
  for _ in $(seq 9); do
    local t0 t1
    t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n 5p | awk '{printf "%.2f", $1/1000}'
}

ours_jpg=$("$bin" --file "$work/p24.jpg" --px 320 | sed 's/.*median_ms=//')
ours_heic=$("$bin" --file "$work/p12.heic" --px 320 | sed 's/.*median_ms=//')
vips_jpg=$(median_ms vipsthumbnail -s 320 -o "$work/v_%s.jpg" "$work/p24.jpg")
vips_heic=$(median_ms vipsthumbnail -s 320 -o "$work/v_%s.jpg" "$work/p12.heic")
heif_heic=$(median_ms heif-thumbnailer -s 320 "$work/p12.heic" "$work/h.png")
echo "24 MP JPEG: ours ${ours_jpg} ms, vipsthumbnail ${vips_jpg} ms, ratio $(echo "$ours_jpg / $vips_jpg" | bc -l | cut -c1-5)"
echo "12 MP HEIC: ours ${ours_heic} ms, vipsthumbnail ${vips_heic} ms, ratio $(echo "$ours_heic / $vips_heic" | bc -l | cut -c1-5); heif-thumbnailer ${heif_heic} ms, ratio $(echo "$ours_heic / $heif_heic" | bc -l | cut -c1-5)"
echo "(ours is the render alone, file in memory; the peers are whole processes including start-up and file reading)"
