#!/usr/bin/env bash
# Copying camera photos into a library and reading the copies back, against
# the plain tools on the same files in one run, caches dropped before each:
#   write_copy (4 writers; every copy hashed, synced and renamed into place)
#     against `cp -r SRC DST && sync`; target ours/cp <= 1.5;
#   read-back (BLAKE3 and SHA-256 from the disk) against b3sum over all
#     cores after dropping the caches; target ours/b3sum <= 1.3.
# Needs root (drop_caches). PM_BENCH_FILES sets the number of 4000x3000
# JPEGs (1500 by default); PM_BENCH_DIR the folder on the disk to use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench}
files=${PM_BENCH_FILES:-1500}
work=$(mktemp -d "${PM_BENCH_DIR:-/var/tmp}/library-copy.XXXXXX")
trap 'rm -rf "$work"' EXIT

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

"$bin/photo_tree_bench" make "$work/src" "$files" 4000 3000 >/dev/null
"$bin/library_copy_bench" list "$work/src" "$work/list"
bytes=$(du -sb "$work/src" | cut -f1)
printf '%d files, %.1f MiB\n' "$files" "$(echo "$bytes / 1048576" | bc -l)"

drop
cp_s=$(seconds bash -c "cp -r '$work/src' '$work/cp' && sync")
drop
ours_line=$("$bin/library_copy_bench" copy "$work/list" "$work/src" "$work/lib" 4)
ours_s=$(echo "$ours_line" | cut -d' ' -f2)
printf 'cp -r && sync:           %.2f s\n' "$cp_s"
printf 'write_copy, 4 writers:   %.2f s\n' "$ours_s"
printf 'copy ratio (ours / cp):  %.2f  (target <= 1.5)\n' "$(echo "$ours_s / $cp_s" | bc -l)"

drop
b3_s=$(seconds bash -c "find '$work/lib' -type f -print0 | xargs -0 -P$(nproc) -n32 b3sum --num-threads 1 >/dev/null")
drop
rb_line=$("$bin/library_copy_bench" readback "$work/list" "$work/src" "$work/lib" "$(nproc)")
rb_s=$(echo "$rb_line" | cut -d' ' -f2)
printf 'b3sum over %d cores:      %.2f s\n' "$(nproc)" "$b3_s"
printf 'read-back, %d readers:     %.2f s\n' "$(nproc)" "$rb_s"
printf 'read-back ratio (ours / b3sum):  %.2f  (target <= 1.3)\n' "$(echo "$rb_s / $b3_s" | bc -l)"
