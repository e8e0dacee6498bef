#!/usr/bin/env bash
# The build's copy phase over camera photos on two source disks, against the
# plain tools copying the same trees, in one run, caches dropped before each:
#   copy_phase_bench copy with 4 writers (the plan, per-disk writers, every
#   copy hashed, synced, renamed into place, read back and recorded)
#   against `cp -r` of both trees at once, then `sync`; target ours/cp <= 1.5;
#   then the same copy phase with 1 writer, for the speed-up of 4 writers.
# Beside the ratio, a reference that also reads every copy back: the same
# `cp -r` and `sync`, caches dropped, then `b3sum` of both copied trees at
# once; it shows what the copy phase's read-back from the disk costs.
# Each source is an ext4 image on its own loop device (two mounts, two volume
# keys); half the photos are 4000x3000 (12 MP), half 6000x4000 (24 MP),
# written by photo_tree_bench. The job's rows (sizes, dates, BLAKE3, every
# file kept) are made by copy_phase_bench prepare, not timed.
# Needs root (mount, drop_caches). PM_BENCH_FILES sets the number of photos
# (3000 by default); PM_BENCH_DIR the folder on the disk to use.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${PM_BENCH_BIN:-$here/../build/release/bench}
files=${PM_BENCH_FILES:-3000}
work=$(mktemp -d "${PM_BENCH_DIR:-/var/tmp}/copy-phase.XXXXXX")
cleanup() {
  umount "$work/a" 2>/dev/null || true
  umount "$work/b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

# Sparse images with room to spare: a 24 MP photo of the generator is
# well under 16 MB.
for disk in a b; do
  truncate -s $((files * 8 + 512))M "$work/$disk.img"
  mkfs.ext4 -q -F "$work/$disk.img"
  mkdir -p "$work/$disk"
  mount -o loop "$work/$disk.img" "$work/$disk"
done
"$bin/photo_tree_bench" make "$work/a/DCIM" $((files / 2)) 4000 3000 >/dev/null
"$bin/photo_tree_bench" make "$work/b/DCIM" $((files - files / 2)) 6000 4000 >/dev/null
read -r _ count bytes < <("$bin/copy_phase_bench" prepare "$work/job.db" "$work/a" "$work/b")
[ ! -e "$work/job.db-wal" ] || { echo "the prepared database was left with a WAL" >&2; exit 1; }
printf '%d files on 2 mounts, %.1f MiB\n' "$count" "$(echo "$bytes / 1048576" | bc -l)"

# Timings on a busy machine vary: the load is printed with them.
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
drop
cp_s=$(seconds bash -c "mkdir '$work/cp' && { cp -r '$work/a' '$work/cp/a' & cp -r '$work/b' '$work/cp/b' & wait; } && sync")
drop
b3_s=$(seconds bash -c "{ find '$work/cp/a' -type f -print0 | xargs -0 b3sum >/dev/null & find '$work/cp/b' -type f -print0 | xargs -0 b3sum >/dev/null & wait; }")
rm -rf "$work/cp"

run() {  # writers -> "seconds files peak_mib"
  rm -f "$work"/run.db*
  cp "$work/job.db" "$work/run.db"
  drop
  local line
  line=$("$bin/copy_phase_bench" copy "$work/run.db" "$work/lib$1" "$1")
  echo "$line" | cut -d' ' -f2,3,5
  rm -rf "$work/lib$1" "$work/lib$1_Recovery" "$work"/run.db*
}
read -r four_s four_n four_m < <(run 4)
read -r one_s one_n one_m < <(run 1)
[ "$four_n" = "$count" ] && [ "$one_n" = "$count" ] || { echo "copied $four_n and $one_n of $count files" >&2; exit 1; }
printf 'load average at the start / the end:   %s / %s\n' "$load_start" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf 'cp -r of both mounts at once && sync:  %.2f s\n' "$cp_s"
printf 'reference: cp && sync, drop, b3sum:    %.2f s  (b3sum %.2f s)\n' "$(echo "$cp_s + $b3_s" | bc -l)" "$b3_s"
printf 'copy phase, 4 writers:                 %.2f s  (peak RSS %s MiB)\n' "$four_s" "$four_m"
printf 'copy phase, 1 writer:                  %.2f s  (peak RSS %s MiB)\n' "$one_s" "$one_m"
printf 'ratio (ours, 4 writers / cp):          %.2f  (target <= 1.5)\n' "$(echo "$four_s / $cp_s" | bc -l)"
printf 'ratio (ours, 4 writers / reference):   %.2f\n' "$(echo "$four_s / ($cp_s + $b3_s)" | bc -l)"
printf 'speed-up of 4 writers over 1:          %.2f\n' "$(echo "$one_s / $four_s" | bc -l)"
