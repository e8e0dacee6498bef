#!/usr/bin/env bash
# The Import walk in the real window under a virtual display: import_walk.js
# drives the page over two generated trees in a temporary home, this script
# takes a screenshot whenever the page asks, and afterwards checks that the
# trees are byte for byte as before, with the same modification times.
# Usage: run_import_walk.sh PHOTO_MARMIX_CHECK OUT  (runs itself under xvfb-run)
# Screenshots: OUT/import-*.png
set -euo pipefail
bin=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PM_CHECK_UNDER_X:-}" ]; then
  export PM_CHECK_UNDER_X=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi

mkdir -p "$out"
rm -f "$out"/import-*.png
. "$here/window_env.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

# 2,500 small files, then 60,000: big enough that the cancel lands mid-scan
# even after the screenshot of the running scan.
trees=$home/trees
tree=$here/../../ui/tests/fixtures/tree.mjs
node "$tree" make "$trees/tree-small" 5 500
node "$tree" make "$trees/tree-big" 120 500
snapshot() { node "$tree" snapshot "$trees"; }
snapshot >"$home/before.txt"

sed -e "s#@SMALL@#$trees/tree-small#" -e "s#@BIG@#$trees/tree-big#" "$here/import_walk.js" >"$home/walk.js"
export PM_WINDOW_CHECK=$home/walk.js

log=$out/import-walk.jsonl
"$bin" >"$log" 2>"$log.err" &
pid=$!
taken=" "
while kill -0 "$pid" 2>/dev/null; do
  for name in $(sed -n 's/.*"shot":"\([a-z0-9-]*\)".*/\1/p' "$log"); do
    case "$taken" in
      *" $name "*) ;;
      *) import -window root "$out/import-$name.png"; taken="$taken$name " ;;
    esac
  done
  sleep 0.1
done
rc=0
wait "$pid" || rc=$?
cat "$log"
[ "$rc" -eq 0 ] || { cat "$log.err" >&2; fail "photo-marmix exited $rc"; }
if grep -q '"pass":false' "$log"; then fail "$(grep '"pass":false' "$log")"; fi
n=$(grep -c '"pass":true' "$log" || true)
[ "$n" -ge 29 ] || fail "only $n checks passed"
grep -q '"walked":true' "$log" || fail "the walk did not reach its end"
for name in 1100-empty 860-error 860-sources 860-done 860-scanning 860-stopped 1100-stopped; do
  [ -s "$out/import-$name.png" ] || fail "no screenshot $name"
done
snapshot >"$home/after.txt"
cmp -s "$home/before.txt" "$home/after.txt" || { diff "$home/before.txt" "$home/after.txt" | head -20; fail "the source trees changed"; }
echo "import walk passed; screenshots: $out/import-*.png"
