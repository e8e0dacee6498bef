#!/usr/bin/env bash
# A backup of a library of camera photos onto another file system, against
# the plain tools doing the same with a check, in one run, caches dropped
# before each:
#   backup_bench create (each copy hashed on the way, synced, read back
#   from the disk before its rename; the proof files last)
#   against `cp -r LIB DST && sync && drop caches && sha256sum --check`
#   of the copy's manifest; target ours/cp <= 1.2;
#   backup_bench verify of the finished backup (every file read back and
#   hashed against the library's manifests) against `sha256sum --check` of
#   the backup's own manifest copy; target ours/sha256sum <= 1.0.
# The library is written by photo_tree_bench with its manifests made by
# sha256sum and b3sum; the other file system is an ext4 image on a loop
# device. Needs root (mount, drop_caches). PM_BENCH_FILES sets the number
# of 4000x3000 JPEGs (400 by default, about 1 GB); PM_BENCH_DIR the folder
# on the disk to use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench}
files=${PM_BENCH_FILES:-400}
work=$(mktemp -d "${PM_BENCH_DIR:-/var/tmp}/backup-bench.XXXXXX")
cleanup() {
  umount "$work/mnt" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

lib="$work/Photo Library"
"$bin/photo_tree_bench" make "$lib" "$files" 4000 3000 >/dev/null
(
  cd "$lib"
  find . -type f -name '*.jpg' -printf '%P\n' | LC_ALL=C sort >"$work/list"
  tr '\n' '\0' <"$work/list" | xargs -0 sha256sum >manifest-sha256.txt
  tr '\n' '\0' <"$work/list" | xargs -0 b3sum >manifest-blake3.txt
  printf 'BagIt-Version: 1.0\nTag-File-Character-Encoding: UTF-8\n' >bagit.txt
)
bytes=$(du -sb "$lib" | cut -f1)
printf '%d files, %.1f MiB\n' "$(wc -l <"$work/list")" "$(echo "$bytes / 1048576" | bc -l)"

# Another file system, twice the library's size plus room for ext4.
truncate -s $((bytes * 2 + 256 * 1048576)) "$work/disk.img"
mkfs.ext4 -q -F "$work/disk.img"
mkdir -p "$work/mnt" "$work/db"
mount -o loop "$work/disk.img" "$work/mnt"

drop
cp_s=$(seconds bash -c "cp -r '$lib' '$work/mnt/cp' && sync && echo 3 >/proc/sys/vm/drop_caches && \
  (cd '$work/mnt/cp' && sha256sum --quiet --check manifest-sha256.txt)")
drop
ours_line=$("$bin/backup_bench" create "$lib" "$work/mnt/backup" "$work/db")
ours_s=$(echo "$ours_line" | cut -d' ' -f2)
echo "backup: $ours_line"
printf 'cp -r, sync, sha256sum --check:  %.2f s\n' "$cp_s"
printf 'backup create:                   %.2f s\n' "$ours_s"
printf 'ratio (ours / cp):               %.2f  (target <= 1.2)\n' "$(echo "$ours_s / $cp_s" | bc -l)"

drop
sum_s=$(seconds bash -c "cd '$work/mnt/backup' && sha256sum --quiet --check manifest-sha256.txt")
drop
check_line=$("$bin/backup_bench" verify "$lib" "$work/mnt/backup" "$work/db")
check_s=$(echo "$check_line" | cut -d' ' -f2)
echo "check: $check_line"
printf 'sha256sum --check of the backup:  %.2f s\n' "$sum_s"
printf 'backup check:                    %.2f s\n' "$check_s"
printf 'ratio (ours / sha256sum):        %.2f  (target <= 1.0)\n' "$(echo "$check_s / $sum_s" | bc -l)"
