#!/usr/bin/env bash
# read_media over 1,000 generated JPEG and MP4 files against exiftool
# (-fast2 -j, one process over all files) and exiv2 (-pt, 8 parallel
# processes), on the same files in one run. Prints files/s and both ratios.
# Usage: bench/read_media_vs_peers.sh [build dir, default build/release]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$root/build/release}/bench/read_media_bench
for t in exiftool exiv2 ffmpeg convert; do
  command -v "$t" >/dev/null || { echo "missing $t (run bench/setup.sh)"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
files=$work/files
mkdir -p "$files"

convert -size 640x480 plasma:fractal -quality 85 "$work/base.jpg"
exiftool -q -overwrite_original -Make=Canon '-Model=EOS R5' '-DateTimeOriginal=2021:07:04 18:30:05' \
  -SubSecTimeOriginal=42 -OffsetTimeOriginal=+02:00 -GPSLatitude=48.85 -GPSLatitudeRef=N \
  -GPSLongitude=2.35 -GPSLongitudeRef=E -ExposureTime=0.01 -Orientation#=6 "$work/base.jpg"
ffmpeg -loglevel error -f lavfi -i testsrc=s=320x240:d=1 -c:v mpeg4 -movflags +faststart "$work/base.mp4"
exiftool -q -overwrite_original '-QuickTime:CreateDate=2023:05:05 00:00:00' -Keys:Make=Apple \
  '-Keys:CreationDate=2023:05:05 02:00:00+02:00' "$work/base.mp4"
for i in $(seq -w 1 500); do
  cp "$work/base.jpg" "$files/IMG_$i.jpg"
  cp "$work/base.mp4" "$files/VID_$i.mp4"
done
n=$(ls "$files" | wc -l)

# Warm the page cache so every tool reads from memory.
cat "$files"/* >/dev/null

ours_out=$("$bin" --files "$files")
echo "read_media run: $ours_out"
ours=$(awk '{print $8}' <<<"$ours_out")

t0=$(date +%s.%N)
exiftool -fast2 -j "$files" >/dev/null 2>&1 || true
t1=$(date +%s.%N)
ls "$files"/* | xargs -P 8 -n $(( (n + 7) / 8 )) exiv2 -pt >/dev/null 2>&1 || true
t2=$(date +%s.%N)

python3 - "$n" "$ours" "$t0" "$t1" "$t2" <<'PY'
import sys
n, ours, t0, t1, t2 = int(sys.argv[1]), float(sys.argv[2]), *map(float, sys.argv[3:])
exiftool = n / (t1 - t0)
exiv2 = n / (t2 - t1)
print(f"files: {n}")
print(f"read_media:              {ours:12.1f} files/s")
print(f"exiftool -fast2 -j:      {exiftool:12.1f} files/s  ratio {ours / exiftool:8.1f}x (target >= 20x)")
print(f"exiv2 -pt, 8 processes:  {exiv2:12.1f} files/s  ratio {ours / exiv2:8.1f}x (target > 1x)")
PY
