#!/usr/bin/env bash
# Installs everything Photo Marmix needs to build, run and test on Debian 12.
# Idempotent: safe to run again; runs as root or through sudo.
set -euo pipefail
cd "$(dirname "$0")"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# One list: build tools, libraries, and every tool a test calls.
PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config git
  clang-16 libclang-rt-16-dev
  # libraries
  libsqlite3-dev nlohmann-json3-dev libfmt-dev librust-blake3-dev libssl-dev zlib1g-dev
  libpcre2-dev libicu-dev libhowardhinnant-date-dev tzdata
  libturbojpeg0-dev libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev libtiff-dev
  libheif-dev libraw-dev
  librsvg2-dev libcairo2-dev libpango1.0-dev libfontconfig-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev gstreamer1.0-plugins-good
  libbrotli-dev libcurl4-openssl-dev libsodium-dev libcpp-httplib-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  liburing-dev
  # tools the tests call
  b3sum libimage-exiftool-perl exiv2 imagemagick zip unzip sqlite3 file libjpeg-turbo-progs libxml2-utils
  xvfb xauth chromium ffmpeg sox libsox-fmt-mp3 libheif-examples librsvg2-bin
  webp libtiff-tools brotli fonts-dejavu-core dbus-x11 xdotool
  dbus-daemon minisign openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The base image's Node 20 conflicts with Debian's npm package: install only when absent.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get install -y --no-install-recommends nodejs npm
fi

if [ -f ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
