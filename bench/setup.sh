#!/usr/bin/env bash
# Installs the peer tools the whole-run benchmarks time against.
# Idempotent: safe to run again; runs as root or through sudo.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PEERS=(
  b3sum unzip bc python3 hyperfine   # hashing and zip listing
  sqlite3   # db_files_bench: .import of the same rows
  findutils # walk_vs_find.sh: find -printf over the same tree
  libimage-exiftool-perl exiv2 ffmpeg imagemagick   # read_media_vs_peers.sh
  jdupes rdfind findimagedupes libvips-tools heif-thumbnailer   # scan and thumbnail runs
  libheif-examples   # compare_recall.sh: heif-enc makes HEIC variants
)

missing=()
for p in "${PEERS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
