#!/usr/bin/env bash
# The folder picker of the real window under a virtual display: dialog.js
# opens it three times; this script, through XTest (xdotool), picks a folder
# by typing its path, cancels, picks again, and after each answer clicks in
# the page and tabs through it. Passes when every answer is right, the
# window ends normally, and GTK printed no critical warning (a chooser freed
# while its own button's event is being delivered makes GTK print them).
# Usage: run_dialog.sh PHOTO_MARMIX_CHECK OUT  (runs itself under xvfb-run)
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

folder=$home/photos
mkdir -p "$folder"
sed -e "s#@FOLDER@#$folder#" "$here/dialog.js" >"$home/dialog.js"
export PM_WINDOW_CHECK=$home/dialog.js

log=$out/dialog.jsonl
"$bin" >"$log" 2>"$log.err" &
pid=$!
dialogs=0
pokes=0
while kill -0 "$pid" 2>/dev/null; do
  if [ "$(grep -c '"dialog":' "$log" || true)" -gt "$dialogs" ]; then
    dialogs=$((dialogs + 1))
    act=$(grep '"dialog":' "$log" | sed -n "${dialogs}p" | sed 's/.*"dialog":"\([a-z]*\)".*/\1/')
    w=$(timeout 20 xdotool search --sync --onlyvisible --name '^Choose a folder$' | head -1) || true
    [ -n "$w" ] || { kill "$pid"; fail "the picker did not open"; }
    sleep 1
    xdotool windowfocus --sync "$w"
    if [ "$act" = cancel ]; then
      xdotool key Escape
    else
      # As a person types a path: Ctrl+L opens the location field.
      xdotool key ctrl+l
      sleep 0.5
      xdotool type --delay 20 "$folder"
      sleep 0.7
      xdotool key Return
    fi
  fi
  if [ "$(grep -c '"poke":' "$log" || true)" -gt "$pokes" ]; then
    pokes=$((pokes + 1))
    main=$(xdotool search --onlyvisible --name '^Photo Marmix$' | head -1)
    for x in 150 400 650 900; do
      xdotool mousemove --window "$main" "$x" 680 click 1 key Tab key Tab key shift+Tab
      sleep 0.2
    done
  fi
  sleep 0.1
done
rc=0
wait "$pid" || rc=$?
cat "$log"
[ "$rc" -eq 0 ] || { cat "$log.err" >&2; fail "photo-marmix exited $rc"; }
if grep -q '"pass":false' "$log"; then fail "$(grep '"pass":false' "$log")"; fi
n=$(grep -c '"pass":true' "$log" || true)
[ "$n" -ge 3 ] || fail "only $n checks passed"
if grep -q 'CRITICAL' "$log.err"; then grep 'CRITICAL' "$log.err" | sort | uniq -c >&2; fail "GTK printed critical warnings"; fi
echo "dialog check passed"
