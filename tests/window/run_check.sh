#!/usr/bin/env bash
# Runs the real photo-marmix twice under a virtual display in a temporary
# home, with check.js driving the page: the window's size and minimum size,
# the page from the embedded table, exact error texts, refused platform calls
# and navigation, an event, local storage across a relaunch, a second
# launch that hands over to the first, and the thumbnail of a photo the
# first run scans (turned upright by its orientation tag), checking
# afterwards that the scanned tree is unchanged. Leaves a screenshot in
# OUT/window.png.
# Usage: run_check.sh PHOTO_MARMIX_CHECK OUT  (runs itself under xvfb-run)
set -euo pipefail
bin=$1
out=$2
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${PM_CHECK_UNDER_X:-}" ]; then
  export PM_CHECK_UNDER_X=1
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- "$0" "$@"
fi

mkdir -p "$out"
. "$here/window_env.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }

# One photo 96 pixels wide and 48 high whose orientation tag (6) says to
# turn it a quarter clockwise: upright it is taller than wide.
photos=$home/photos
mkdir -p "$photos"
convert -size 96x48 gradient:red-blue "$photos/wide.jpg"
exiftool -q -n -overwrite_original -Orientation=6 "$photos/wide.jpg"
[ "$(exiftool -s3 -n -Orientation "$photos/wide.jpg")" = 6 ] || fail "the orientation tag was not written"
tree=$here/../../ui/tests/fixtures/tree.mjs
node "$tree" snapshot "$photos" >"$home/before.txt"
sed -e "s#@PHOTOS@#$photos#" "$here/check.js" >"$home/check.js"
export PM_WINDOW_CHECK=$home/check.js

run_once() {  # $1: output file; takes the screenshot when the page is drawn
  local log=$1 shot=${2:-}
  "$bin" >"$log" 2>"$log.err" &
  local pid=$! second=""
  for _ in $(seq 1 600); do
    grep -q '"rendered":true' "$log" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -n "$shot" ] && grep -q '"rendered":true' "$log"; then
    sleep 1
    import -window root "$shot"
    # A second launch raises this window and ends at once.
    PM_WINDOW_CHECK= timeout 20 "$bin" >"$log.second" 2>&1 && second=ok || second="exit $?"
    echo "$second" >"$log.second-status"
  fi
  local rc=0
  wait "$pid" || rc=$?
  return $rc
}

rc=0; run_once "$out/first.jsonl" "$out/window.png" || rc=$?
cat "$out/first.jsonl"
[ "$rc" -eq 0 ] || { cat "$out/first.jsonl.err" >&2; fail "first run exited $rc"; }
rc=0; run_once "$out/second.jsonl" || rc=$?
cat "$out/second.jsonl"
[ "$rc" -eq 0 ] || { cat "$out/second.jsonl.err" >&2; fail "second run exited $rc"; }

for f in first second; do
  if grep -q '"pass":false' "$out/$f.jsonl"; then fail "$f run: $(grep '"pass":false' "$out/$f.jsonl")"; fi
  n=$(grep -c '"pass":true' "$out/$f.jsonl" || true)
  [ "$n" -ge 26 ] || fail "$f run: only $n checks passed"
  sizes=$(grep '"window_size"' "$out/$f.jsonl" | tr -d ' \n')
  [ "$sizes" = '{"window_size":[1100,720]}{"window_size":[860,560]}' ] || fail "$f run: window sizes $sizes"
done
token=$(sed -n 's/.*"stored":"\([^"]*\)".*/\1/p' "$out/first.jsonl")
[ -n "$token" ] || fail "first run stored nothing"
grep -q "\"found\":\"$token\"" "$out/second.jsonl" || fail "local storage lost across a relaunch"
[ "$(cat "$out/first.jsonl.second-status")" = ok ] || fail "second launch: $(cat "$out/first.jsonl.second-status")"
[ -s "$out/window.png" ] || fail "no screenshot"
node "$tree" snapshot "$photos" >"$home/after.txt"
cmp -s "$home/before.txt" "$home/after.txt" || { diff "$home/before.txt" "$home/after.txt"; fail "the scanned tree changed"; }
grep -q 'refused navigation to https://example.com/' "$XDG_STATE_HOME/net.veldane.photomarmix/logs/photo-marmix.log" ||
  fail "the refused navigation was not logged"
echo "window check passed; screenshot: $out/window.png"
