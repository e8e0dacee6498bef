#!/usr/bin/env bash
# The library build against the plain tools on the same photos, in one run:
#   the whole build (copy, read-back, manifests, receipt) of a scanned and
#     compared tree of 12 and 24 MP JPEGs, against `cp -r SRC DST && sync`,
#     the caches dropped, then b3sum over every core; target ours/cp <= 1.3,
#     and the build's peak resident memory under 1 GiB;
#   reading the library back against its manifests (run_verify's work)
#     against `sha256sum --quiet --check manifest-sha256.txt`, the caches
#     dropped before each; target ours/sha256sum <= 1.0.
# Needs root (drop_caches), b3sum, python3 and a release build of pm-host,
# photo_tree_bench and apply_job_bench. PM_BENCH_FILES sets the number of
# JPEGs (1000 by default, half 4000x3000 and half 6000x4000: about 3 GB);
# PM_BENCH_DIR the folder on the disk to use. The tree holds exact copies
# that the build leaves out and cp copies: the build writes less.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${PM_BENCH_BUILD:-$here/../build/release}
files=${PM_BENCH_FILES:-1000}
work=$(mktemp -d "${PM_BENCH_DIR:-/var/tmp}/build-vs-cp.XXXXXX")
trap 'rm -rf "$work"' EXIT
command -v b3sum >/dev/null || { echo "missing b3sum" >&2; exit 1; }

drop() { sync; echo 3 >/proc/sys/vm/drop_caches; }
seconds() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc -l; }

"$build/bench/photo_tree_bench" make "$work/src/12mp" $((files / 2)) 4000 3000 >/dev/null
"$build/bench/photo_tree_bench" make "$work/src/24mp" $((files - files / 2)) 6000 4000 >/dev/null
bytes=$(du -sb "$work/src" | cut -f1)
printf '%d files, %.1f MiB\n' "$files" "$(echo "$bytes / 1048576" | bc -l)"

read -r scan_s compare_s _ < <(python3 "$here/drive_compare.py" "$build/app/pm-host" "$work/home" "$work/src")
printf 'scan %.1f s, comparison done at %.1f s\n' "$scan_s" "$compare_s"
data="$work/home/d/net.veldane.photomarmix"

drop
cp_s=$(seconds bash -c "cp -r '$work/src' '$work/cp' && sync && echo 3 >/proc/sys/vm/drop_caches && \
  find '$work/cp' -type f -print0 | xargs -0 -P$(nproc) -n32 b3sum --num-threads 1")
rm -rf "$work/cp"
drop
read -r _ build_s built rss_mib < <("$build/bench/apply_job_bench" build "$data" "$work/lib")
printf 'cp -r, sync, b3sum:       %.2f s\n' "$cp_s"
printf 'build (%d files):       %.2f s, peak RSS %d MiB (target < 1024)\n' "$built" "$build_s" "$rss_mib"
printf 'build ratio (ours / cp):  %.2f  (target <= 1.3)\n' "$(echo "$build_s / $cp_s" | bc -l)"

drop
sha_s=$(seconds bash -c "cd '$work/lib' && sha256sum --quiet --check manifest-sha256.txt")
drop
read -r _ verify_s _ _ < <("$build/bench/apply_job_bench" verify "$work/lib")
printf 'sha256sum --check:        %.2f s\n' "$sha_s"
printf 'verify:                   %.2f s\n' "$verify_s"
printf 'verify ratio (ours / sha256sum):  %.2f  (target <= 1.0)\n' "$(echo "$verify_s / $sha_s" | bc -l)"
