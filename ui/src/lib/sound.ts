// The sound player: thirteen short effects, each at its own volume. One
// player serves the whole page. A sound never overlaps itself (a new play
// cuts the running one off) and the same sound is not started again within
// 70 ms, so a burst of flying thumbnails or find messages plays once.
import { readKey, writeKey } from './storage';

export const SOUND_VOLUMES = {
  'scan-start': 0.35,
  'scan-done': 0.45,
  tick: 0.25,
  whoosh: 0.4,
  keep: 0.45,
  putback: 0.45,
  'ai-done': 0.4,
  error: 0.35,
  found: 0.18,
  gather: 0.16,
  catch: 0.22,
  miss: 0.25,
  levelup: 0.3,
} as const;

export type SoundName = keyof typeof SOUND_VOLUMES;
export const SOUND_NAMES = Object.keys(SOUND_VOLUMES) as SoundName[];
export const MIN_REPLAY_MS = 70;

/** What the player needs of the page; tests give their own. */
export interface SoundDeps {
  now(): number;
  makeContext(): AudioContext | null;
  load(url: string): Promise<ArrayBuffer>;
  isOn(): boolean;
}

interface Playing {
  source: AudioBufferSourceNode;
}

export class SoundPlayer {
  private ctx: AudioContext | null | undefined;
  private readonly buffers = new Map<SoundName, Promise<AudioBuffer | null>>();
  private readonly lastStart = new Map<SoundName, number>();
  private readonly playing = new Map<SoundName, Playing>();

  constructor(private readonly deps: SoundDeps) {}

  private context(): AudioContext | null {
    if (this.ctx === undefined) {
      try {
        this.ctx = this.deps.makeContext();
      } catch {
        this.ctx = null;
      }
    }
    return this.ctx;
  }

  private decoded(name: SoundName): Promise<AudioBuffer | null> {
    const cached = this.buffers.get(name);
    if (cached) return cached;
    const ctx = this.context();
    if (!ctx) return Promise.resolve(null);
    const pending = this.deps
      .load(`${import.meta.env.BASE_URL}sfx/${name}.mp3`)
      .then((bytes) => ctx.decodeAudioData(bytes))
      .catch(() => {
        // Forget the failure so a later play tries again.
        this.buffers.delete(name);
        return null;
      });
    this.buffers.set(name, pending);
    return pending;
  }

  preload(): Promise<unknown> {
    return Promise.all(SOUND_NAMES.map((n) => this.decoded(n)));
  }

  /** Starts `name` unless sound is off or it started less than 70 ms ago. */
  async play(name: SoundName): Promise<void> {
    if (!this.deps.isOn()) return;
    const now = this.deps.now();
    const last = this.lastStart.get(name);
    if (last !== undefined && now - last < MIN_REPLAY_MS) return;
    this.lastStart.set(name, now);

    const buffer = await this.decoded(name);
    const ctx = this.context();
    if (!buffer || !ctx) return;
    if (ctx.state === 'suspended') ctx.resume().catch(() => {});
    const running = this.playing.get(name);
    if (running) {
      try {
        running.source.stop();
      } catch {
        // already ended
      }
    }
    try {
      const source = ctx.createBufferSource();
      const gain = ctx.createGain();
      gain.gain.value = SOUND_VOLUMES[name];
      source.buffer = buffer;
      source.connect(gain).connect(ctx.destination);
      const entry = { source };
      this.playing.set(name, entry);
      source.onended = () => {
        if (this.playing.get(name) === entry) this.playing.delete(name);
      };
      source.start();
    } catch {
      // A play that cannot start stays silent.
    }
  }
}

export function soundOn(): boolean {
  return readKey('pm-sound') !== 'off';
}

const listeners = new Set<(on: boolean) => void>();

export const player = new SoundPlayer({
  now: () => performance.now(),
  makeContext: () => {
    const Ctor = globalThis.AudioContext ?? (globalThis as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
    return Ctor ? new Ctor() : null;
  },
  load: async (url) => {
    const res = await fetch(url);
    if (!res.ok) throw new Error(`${url}: ${res.status}`);
    return res.arrayBuffer();
  },
  isOn: soundOn,
});

export function play(name: SoundName): void {
  void player.play(name);
}

export function preloadSounds(): void {
  void player.preload();
}

export function setSoundOn(on: boolean): void {
  writeKey('pm-sound', on ? 'on' : 'off');
  for (const l of [...listeners]) l(on);
  if (on) play('tick');
}

export function onSoundChange(listener: (on: boolean) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
