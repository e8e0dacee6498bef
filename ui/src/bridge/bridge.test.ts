import { afterEach, describe, expect, it, vi } from 'vitest';
import { planCommands, safetyCommands, gameCommands, scanCommands } from './commands';
import { listenEvent } from './invoke';
import { openDialog } from './platform';
import { httpTransport, nativeTransport, setTransport, unwrap, type Transport } from './transport';
import { cardUrl, thumbUrl } from './urls';

describe('reply envelope', () => {
  it.each([
    [{ ok: null }, null],
    [{ ok: [1, 2] }, [1, 2]],
    [{ ok: false }, false],
  ])('%j answers its value', (reply, value) => expect(unwrap(reply)).toEqual(value));

  it.each([
    [{ err: 'A scan is already running.' }, 'A scan is already running.'],
    [{ err: 'no_library' }, 'no_library'],
    [null, 'malformed reply from the host'],
    ['ok', 'malformed reply from the host'],
  ])('%j fails with the exact text', (reply, text) => expect(() => unwrap(reply)).toThrow(text));
});

function recordingTransport(answer: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const t: Transport = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      return answer(cmd, args);
    },
    listen: () => () => {},
  };
  setTransport(t);
  return calls;
}

afterEach(() => setTransport(null));

describe('command groups send the documented names and keys', () => {
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ['listSources', () => scanCommands.listSources(), 'list_sources', {}],
    ['addSource', () => scanCommands.addSource('/p'), 'add_source', { path: '/p' }],
    ['planSpace without a path', () => planCommands.planSpace(), 'plan_space', {}],
    ['planSpace with a path', () => planCommands.planSpace('/lib'), 'plan_space', { library: '/lib' }],
    ['reviewGroups', () => planCommands.reviewGroups('burst', 60, 60), 'review_groups', { class: 'burst', offset: 60, limit: 60 }],
    ['clearDecision', () => planCommands.clearDecision(7), 'clear_decision', { groupId: 7 }],
    ['cloudOnlyItems cuts the page to 500', () => safetyCommands.cloudOnlyItems(3, 0, 2000), 'cloud_only_items', { sourceId: 3, offset: 0, limit: 500 }],
    ['cloudOnlyItems keeps a small page', () => safetyCommands.cloudOnlyItems(3, 10, 50), 'cloud_only_items', { sourceId: 3, offset: 10, limit: 50 }],
    ['lifeMap without a year', () => safetyCommands.lifeMap(), 'life_map', {}],
    ['lifeMap with a year', () => safetyCommands.lifeMap(2019), 'life_map', { year: 2019 }],
    ['saveCard', () => safetyCommands.saveCard({ kind: 'receipt', size: 'wide' }, '/x.png'), 'save_card', { kind: 'receipt', size: 'wide', outPath: '/x.png' }],
    ['suggestYear', () => gameCommands.suggestYear(5, 1999), 'game_suggest_year', { fileId: 5, year: 1999 }],
  ];
  it.each(cases)('%s', async (_name, call, cmd, args) => {
    const calls = recordingTransport();
    await call();
    expect(calls).toEqual([[cmd, args]]);
  });
});

describe('open dialog', () => {
  it.each([
    [null, []],
    ['/one', ['/one']],
    [['/a', '/b'], ['/a', '/b']],
  ])('answer %j gives %j', async (answer, paths) => {
    const calls = recordingTransport(() => answer);
    const options = { directory: true, multiple: true };
    await expect(openDialog(options)).resolves.toEqual(paths);
    expect(calls[0]).toEqual(['plugin:dialog|open', { options: { directory: true, multiple: true } }]);
    expect(options).toEqual({ directory: true, multiple: true });
  });
});

describe('http transport', () => {
  const respond = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));

  it('posts the call as JSON and answers the value', async () => {
    const fetchFn = respond(200, '{"ok":[{"id":1}]}');
    const t = httpTransport(fetchFn as unknown as typeof fetch, () => ({}) as EventSource);
    await expect(t.invoke('list_sources', {})).resolves.toEqual([{ id: 1 }]);
    const [url, init] = fetchFn.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/invoke');
    expect(init.method).toBe('POST');
    expect(new Headers(init.headers).get('Content-Type')).toBe('application/json');
    expect(JSON.parse(init.body as string)).toEqual({ cmd: 'list_sources', args: {} });
  });

  it.each([
    ['an error reply', respond(200, '{"err":"Add a folder first."}'), 'Add a folder first.'],
    ['a refusal without a reply', respond(403, 'forbidden'), 'the host answered HTTP 403 without a reply'],
  ])('%s fails with its text', async (_name, fetchFn, text) => {
    const t = httpTransport(fetchFn as unknown as typeof fetch, () => ({}) as EventSource);
    await expect(t.invoke('start_scan', {})).rejects.toBe(text);
  });

  it('turns a network failure into text the error mapper knows', async () => {
    const t = httpTransport((async () => {
      throw new TypeError('Failed to fetch');
    }) as unknown as typeof fetch, () => ({}) as EventSource);
    await expect(t.invoke('x', {})).rejects.toMatch(/^failed to fetch/);
  });

  it('hands named and unnamed server-sent events to their listeners', () => {
    const named = new Map<string, (m: MessageEvent) => void>();
    const source = {
      onmessage: null as null | ((m: MessageEvent) => void),
      addEventListener: (name: string, h: (m: MessageEvent) => void) => named.set(name, h),
    };
    const opened: string[] = [];
    const t = httpTransport(vi.fn() as unknown as typeof fetch, (url) => {
      opened.push(url);
      return source as unknown as EventSource;
    });
    const got: unknown[] = [];
    t.listen('scan-progress', (p) => got.push(p));
    t.listen('scan-done', (p) => got.push(p));
    named.get('scan-progress')!({ data: '{"files_seen":3}' } as MessageEvent);
    source.onmessage!({ data: '{"event":"scan-done","payload":{"summary":{"complete":true}}}' } as MessageEvent);
    source.onmessage!({ data: 'not json' } as MessageEvent);
    expect(opened).toEqual(['/events']);
    expect(got).toEqual([{ files_seen: 3 }, { summary: { complete: true } }]);
  });
});

describe('native transport', () => {
  it('posts to the message handler and takes events as arguments', async () => {
    const posted: unknown[] = [];
    const handler = {
      postMessage: async (m: unknown) => {
        posted.push(m);
        return { err: 'The library is being built. Pause it first.' };
      },
    };
    const win = {} as Window;
    const t = nativeTransport(handler, win);
    await expect(t.invoke('start_scan', {})).rejects.toBe('The library is being built. Pause it first.');
    expect(posted).toEqual([{ cmd: 'start_scan', args: {} }]);

    const got: unknown[] = [];
    setTransport(t);
    const stop = listenEvent('gate-changed', (p) => got.push(p));
    win.__pmEvent!('gate-changed', null);
    win.__pmEvent!('scan-done', { x: 1 });
    stop();
    win.__pmEvent!('gate-changed', 'late');
    expect(got).toEqual([null]);
  });
});

describe('native replies', () => {
  type Post = () => Promise<unknown>;
  it.each<[string, Post, 'ok' | 'err', unknown]>([
    ['an envelope value', async () => ({ ok: 3 }), 'ok', 3],
    ['an envelope as JSON text', async () => '{"ok":[1]}', 'ok', [1]],
    ['an error envelope as text', async () => '{"err":"busy"}', 'err', 'busy'],
    ['a failing handler', async () => Promise.reject(new Error('no such handler')), 'err', 'no such handler'],
    ['text that is no envelope', async () => 'garbage', 'err', 'malformed reply from the host'],
  ])('%s', async (_name, post, outcome, value) => {
    const t = nativeTransport({ postMessage: post }, {} as Window);
    const call = t.invoke('x', {});
    if (outcome === 'ok') await expect(call).resolves.toEqual(value);
    else await expect(call).rejects.toBe(value);
  });
});

describe('image addresses', () => {
  it.each([
    [[42, false, null], '/thumb/42'],
    [[42, true, null], '/thumb/42?s=1600'],
    [[42, true, 'ab12'], '/thumb/42?s=1600&v=ab12'],
  ] as const)('thumbUrl(%j)', ([id, large, v], url) => expect(thumbUrl(id, large, v)).toBe(url));

  it.each([
    ['/home/a/.cache/cards/card-1.png', '/card/card-1.png'],
    ['C:\\cards\\card 2.png\\', '/card/card%202.png'],
    ['card.png', '/card/card.png'],
  ])('cardUrl(%s)', (path, url) => expect(cardUrl(path)).toBe(url));
});
