// The committed sound files: MPEG-1 Layer III, 64 kbit/s, 44.1 kHz, stereo,
// an ID3 tag that names only the encoder, and each length (audio frames of
// 1152 samples, the Info frame not counted) within one frame of its target.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { SOUND_NAMES } from '../../src/lib/sound';

const FRAME_SECONDS = 1152 / 44100;

interface Parsed {
  tagFrames: string[];
  frames: number;
  infoFrames: number;
  badHeaders: string[];
}

function parse(bytes: Uint8Array): Parsed {
  let pos = 0;
  const tagFrames: string[] = [];
  if (bytes[0] === 0x49 && bytes[1] === 0x44 && bytes[2] === 0x33) {
    const size = ((bytes[6] & 0x7f) << 21) | ((bytes[7] & 0x7f) << 14) | ((bytes[8] & 0x7f) << 7) | (bytes[9] & 0x7f);
    const v4 = bytes[3] === 4;
    let p = 10;
    while (p + 10 <= 10 + size && bytes[p] !== 0) {
      const id = String.fromCharCode(...bytes.subarray(p, p + 4));
      const b = bytes.subarray(p + 4, p + 8);
      const len = v4
        ? ((b[0] & 0x7f) << 21) | ((b[1] & 0x7f) << 14) | ((b[2] & 0x7f) << 7) | (b[3] & 0x7f)
        : (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
      tagFrames.push(id);
      p += 10 + len;
    }
    pos = 10 + size;
  }
  let frames = 0;
  let infoFrames = 0;
  const badHeaders: string[] = [];
  while (pos + 4 <= bytes.length) {
    const h = (bytes[pos] << 24) | (bytes[pos + 1] << 16) | (bytes[pos + 2] << 8) | bytes[pos + 3];
    if ((h >>> 21) !== 0x7ff) {
      badHeaders.push(`no sync at ${pos}`);
      break;
    }
    const version = (h >>> 19) & 3; // 3: MPEG-1
    const layer = (h >>> 17) & 3; // 1: Layer III
    const bitrate = (h >>> 12) & 15; // 5: 64 kbit/s for MPEG-1 Layer III
    const rate = (h >>> 10) & 3; // 0: 44.1 kHz
    const padding = (h >>> 9) & 1;
    const mode = (h >>> 6) & 3; // 3: mono
    if (version !== 3 || layer !== 1 || bitrate !== 5 || rate !== 0 || mode === 3) {
      badHeaders.push(`frame ${frames} at ${pos}: version ${version} layer ${layer} bitrate ${bitrate} rate ${rate} mode ${mode}`);
    }
    // Side information of MPEG-1 stereo is 32 bytes: an Info/Xing tag follows it.
    const tag = String.fromCharCode(...bytes.subarray(pos + 36, pos + 40));
    if (frames === 0 && (tag === 'Info' || tag === 'Xing')) infoFrames++;
    frames++;
    pos += Math.floor((144 * 64000) / 44100) + padding;
  }
  if (pos !== bytes.length) badHeaders.push(`trailing ${bytes.length - pos} bytes`);
  return { tagFrames, frames, infoFrames, badHeaders };
}

const LENGTHS: Record<string, number> = {
  'ai-done': 1.04,
  gather: 0.91,
  keep: 0.91,
  levelup: 0.91,
  putback: 0.84,
  'scan-start': 0.84,
  'scan-done': 0.73,
  whoosh: 0.73,
  miss: 0.63,
  catch: 0.52,
  error: 0.52,
  found: 0.52,
  tick: 0.52,
};

describe('sound files', () => {
  it('cover every sound the player knows', () => expect(Object.keys(LENGTHS).sort()).toEqual([...SOUND_NAMES].sort()));

  it.each(Object.entries(LENGTHS))('%s is %d s of 64 kbit/s stereo MP3', (name, seconds) => {
    // Tests run from the interface's own folder.
    const file = join(process.cwd(), 'public', 'sfx', `${name}.mp3`);
    const parsed = parse(new Uint8Array(readFileSync(file)));
    expect(parsed.badHeaders).toEqual([]);
    expect(parsed.tagFrames).toEqual(['TSSE']);
    const length = (parsed.frames - parsed.infoFrames) * FRAME_SECONDS;
    expect(Math.abs(length - seconds)).toBeLessThanOrEqual(FRAME_SECONDS);
  });
});
