#!/usr/bin/env bash
# Synthesises the interface's thirteen sound effects into ../public/sfx.
# sox makes the tones, plucks, noise, fades and bends as 44.1 kHz stereo WAV
# of the exact length; ffmpeg's LAME encoder writes MPEG-1 Layer III at
# 64 kbit/s with only the encoder named in the ID3 tag. The outputs are
# committed; run this again only to change a sound.
set -euo pipefail
cd "$(dirname "$0")/.."
out=public/sfx
mkdir -p "$out"
work=$(mktemp -d)
trap '[ -n "${KEEP:-}" ] || rm -rf "$work"' EXIT

RATE=(-r 44100 -c 1)

# note NAME LENGTH DELAY KIND FREQ [extra effects...]: one voice, starting DELAY s in.
note() {
  local name=$1 len=$2 delay=$3 kind=$4 freq=$5
  shift 5
  sox -n "${RATE[@]}" "$work/$name.wav" synth "$len" "$kind" "$freq" "$@" delay "$delay" trim 0 "$len"
}

# finish NAME LENGTH FADEOUT VOICES...: mix the voices, cut to the exact length,
# fade the tail and normalise, then encode.
finish() {
  local name=$1 len=$2 fade=$3
  shift 3
  if [ $# -gt 1 ]; then
    sox -m "$@" "$work/mix.wav"
  else
    cp "$1" "$work/mix.wav"
  fi
  # A length is counted in MP3 frames of 1152 samples (26.12 ms): the sound
  # must fill exactly round(length / 26.12 ms) frames once LAME adds its
  # delay (1105 samples) and some padding, so it stops a little short.
  local samples
  samples=$(awk -v l="$len" 'BEGIN { f = int(l * 44100 / 1152 + 0.5); printf "%d", f * 1152 - 1105 - 200 }')
  sox "$work/mix.wav" -r 44100 -c 2 "$work/$name-cut.wav" pad 0 1 trim 0 "${samples}s"
  sox "$work/$name-cut.wav" -b 16 "$work/$name-final.wav" fade t 0.004 0 "$fade" gain -n -4
  ffmpeg -hide_banner -loglevel error -y -i "$work/$name-final.wav" -map_metadata -1 \
    -c:a libmp3lame -b:a 64k -ar 44100 -ac 2 "$out/$name.mp3"
}

# tick: one short bright pluck.
note t1 0.52 0 pluck C6 fade q 0 0.52 0.45
finish tick 0.52 0.4 "$work/t1.wav"

# found: a small rising chime of two bells.
note f1 0.52 0 sine E6 fade q 0 0.52 0.5
note f2 0.52 0.07 sine B6 fade q 0 0.45 0.42
finish found 0.52 0.3 "$work/f1.wav" "$work/f2.wav"

# catch: two quick plucks a fifth apart.
note c1 0.52 0 pluck G5 fade q 0 0.52 0.45
note c2 0.52 0.06 pluck D6 fade q 0 0.46 0.4
finish catch 0.52 0.3 "$work/c1.wav" "$work/c2.wav"

# error: a soft low falling pair.
note e1 0.52 0 triangle 330 fade q 0.005 0.24 0.12
note e2 0.52 0.18 triangle 262 fade q 0.005 0.3 0.25
finish error 0.52 0.25 "$work/e1.wav" "$work/e2.wav"

# miss: a falling bend.
note m1 0.63 0 sine 620:260 fade q 0.01 0.63 0.4
finish miss 0.63 0.3 "$work/m1.wav"

# scan-done: a major arpeggio of plucks.
note d1 0.73 0 pluck C5
note d2 0.73 0.09 pluck E5
note d3 0.73 0.18 pluck G5
finish scan-done 0.73 0.35 "$work/d1.wav" "$work/d2.wav" "$work/d3.wav"

# whoosh: pink noise swelling through a sweeping band.
sox -n "${RATE[@]}" "$work/w1.wav" synth 0.73 pinknoise fade q 0.3 0.73 0.4 sinc 300-3000 tremolo 2 40
finish whoosh 0.73 0.3 "$work/w1.wav"

# putback: a gentle falling pair.
note p1 0.84 0 sine G5 fade q 0.005 0.4 0.3
note p2 0.84 0.2 sine C5 fade q 0.005 0.64 0.45
finish putback 0.84 0.35 "$work/p1.wav" "$work/p2.wav"

# scan-start: a rising bend with a pluck on top.
note s1 0.84 0 sine 330:780 fade q 0.01 0.84 0.45
note s2 0.84 0.32 pluck G5
finish scan-start 0.84 0.4 "$work/s1.wav" "$work/s2.wav"

# gather: a soft noise swell under a rising cluster.
sox -n "${RATE[@]}" "$work/g0.wav" synth 0.91 brownnoise fade q 0.4 0.91 0.45 sinc 200-1500
note g1 0.91 0.1 pluck A4
note g2 0.91 0.22 pluck C5
note g3 0.91 0.34 pluck E5
finish gather 0.91 0.4 "$work/g0.wav" "$work/g1.wav" "$work/g2.wav" "$work/g3.wav"

# keep: a warm rising fifth.
note k1 0.91 0 sine C5 fade q 0.005 0.5 0.35
note k2 0.91 0.14 sine G5 fade q 0.005 0.77 0.5
note k3 0.91 0.14 pluck G4
finish keep 0.91 0.4 "$work/k1.wav" "$work/k2.wav" "$work/k3.wav"

# levelup: a rising four-note arpeggio.
note l1 0.91 0 pluck C5
note l2 0.91 0.08 pluck E5
note l3 0.91 0.16 pluck G5
note l4 0.91 0.24 pluck C6
finish levelup 0.91 0.4 "$work/l1.wav" "$work/l2.wav" "$work/l3.wav" "$work/l4.wav"

# ai-done: a shimmering sparkle of high bells.
note a1 1.04 0 sine E6 tremolo 9 30 fade q 0.005 1.04 0.6
note a2 1.04 0.1 sine G6 tremolo 11 30 fade q 0.005 0.94 0.55
note a3 1.04 0.2 sine B6 tremolo 13 30 fade q 0.005 0.84 0.5
note a4 1.04 0.3 sine E7 fade q 0.005 0.74 0.5
finish ai-done 1.04 0.5 "$work/a1.wav" "$work/a2.wav" "$work/a3.wav" "$work/a4.wav"

ls -l "$out"
