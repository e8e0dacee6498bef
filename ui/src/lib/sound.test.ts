import { beforeEach, describe, expect, it, vi } from 'vitest';
import { onSoundChange, player, setSoundOn, SOUND_NAMES, SOUND_VOLUMES, SoundPlayer, soundOn, type SoundName } from './sound';

class FakeSource {
  buffer: unknown = null;
  onended: (() => void) | null = null;
  stopped = false;
  private gain = { value: 1 };
  constructor(private readonly log: string[]) {}
  connect(node: { gain: { value: number } }) {
    this.gain = node.gain;
    return node;
  }
  start() {
    this.log.push(`start ${(this.buffer as { name: string }).name} ${this.gain.value}`);
  }
  stop() {
    this.stopped = true;
    this.log.push(`stop ${(this.buffer as { name: string }).name}`);
  }
}

function fakeContext(log: string[]) {
  return {
    state: 'running',
    destination: {},
    decodeAudioData: async (bytes: ArrayBuffer) => ({ name: new TextDecoder().decode(bytes) }),
    createGain: () => ({ gain: { value: 1 }, connect: (n: unknown) => n }),
    createBufferSource: () => new FakeSource(log),
    resume: async () => {},
  } as unknown as AudioContext;
}

function harness(opts: { on?: boolean; failFirstLoad?: boolean } = {}) {
  const log: string[] = [];
  let now = 0;
  let loads = 0;
  const player = new SoundPlayer({
    now: () => now,
    makeContext: () => fakeContext(log),
    load: async (url) => {
      loads++;
      if (opts.failFirstLoad && loads === 1) throw new Error('404');
      const name = /sfx\/(.+)\.mp3$/.exec(url)![1];
      return new TextEncoder().encode(name).buffer as ArrayBuffer;
    },
    isOn: () => opts.on ?? true,
  });
  return {
    log,
    loads: () => loads,
    at: async (ms: number, name: SoundName) => {
      now = ms;
      await player.play(name);
    },
  };
}

describe('sound spacing', () => {
  const cases: Array<[string, Array<[number, SoundName]>, string[]]> = [
    ['the same sound twice within 70 ms plays once', [[0, 'tick'], [69, 'tick']], ['start tick 0.25']],
    [
      'at 70 ms it plays again, cutting the first off',
      [[0, 'tick'], [70, 'tick']],
      ['start tick 0.25', 'stop tick', 'start tick 0.25'],
    ],
    [
      'different sounds overlap',
      [[0, 'tick'], [10, 'found']],
      ['start tick 0.25', 'start found 0.18'],
    ],
    [
      'a skipped play does not move the window',
      [[0, 'keep'], [50, 'keep'], [90, 'keep']],
      ['start keep 0.45', 'stop keep', 'start keep 0.45'],
    ],
  ];
  it.each(cases)('%s', async (_name, plays, expected) => {
    const h = harness();
    for (const [ms, name] of plays) await h.at(ms, name);
    expect(h.log).toEqual(expected);
  });

  it('plays nothing while sound is off', async () => {
    const h = harness({ on: false });
    await h.at(0, 'tick');
    expect(h.log).toEqual([]);
    expect(h.loads()).toBe(0);
  });

  it('forgets a failed load so a later play tries again', async () => {
    const h = harness({ failFirstLoad: true });
    await h.at(0, 'error');
    await h.at(500, 'error');
    expect(h.log).toEqual(['start error 0.35']);
    expect(h.loads()).toBe(2);
  });
});

describe('sound table and switch', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['scan-start', 0.35],
    ['scan-done', 0.45],
    ['tick', 0.25],
    ['whoosh', 0.4],
    ['keep', 0.45],
    ['putback', 0.45],
    ['ai-done', 0.4],
    ['error', 0.35],
    ['found', 0.18],
    ['gather', 0.16],
    ['catch', 0.22],
    ['miss', 0.25],
    ['levelup', 0.3],
  ])('%s plays at %d', (name, volume) => expect(SOUND_VOLUMES[name as SoundName]).toBe(volume));

  it('has exactly thirteen sounds', () => expect(SOUND_NAMES).toHaveLength(13));

  it('stores the switch and tells every listener', () => {
    const played = vi.spyOn(player, 'play').mockResolvedValue();
    const heard: boolean[] = [];
    const stop = onSoundChange((on) => heard.push(on));
    expect(soundOn()).toBe(true);
    setSoundOn(false);
    expect(localStorage.getItem('pm-sound')).toBe('off');
    expect(soundOn()).toBe(false);
    setSoundOn(true);
    stop();
    setSoundOn(false);
    expect(heard).toEqual([false, true]);
    // Only switching on plays, and it plays "tick".
    expect(played.mock.calls).toEqual([['tick']]);
    played.mockRestore();
  });
});
