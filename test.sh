#!/usr/bin/env bash
# Builds the sanitizer preset and runs every test (unit, integration, fuzz
# smoke and browser tests). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# CI builds a fresh clone in another folder: paths are hashed relative to the
# checkout so that clone still hits the cache a previous checkout filled.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
build_start=$SECONDS
cmake --preset debug-asan >/dev/null
cmake --build --preset debug-asan -j "$jobs"
build_secs=$((SECONDS - build_start))
echo "test.sh: build took ${build_secs} s"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
test_start=$SECONDS
status=0
ctest --test-dir build/debug-asan --output-on-failure -j "$jobs" --no-tests=error "$@" || status=$?
echo "test.sh: build ${build_secs} s, tests $((SECONDS - test_start)) s"
exit "$status"
