import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { CertificateFigures, LifeMap } from '../../bridge/types';
import { deferred, FakeHost, refuse, settle } from '../../../tests/unit/fakeHost';
import { DoneCards } from './Cards';
import { CertificateCard } from './CertificateCard';
import { LifeMapCard } from './LifeMapCard';
import { ShareCard } from './ShareCard';
import { closeScreenRoot, openScreenRoot } from '../../../tests/unit/screenRoot';

const GENERIC =
  'Something went wrong. Try again; if it keeps happening, export diagnostics from About and send them to us.';

let root: HTMLElement;
let sounds: string[];
beforeEach(() => ({ root, sounds } = openScreenRoot(() => true)));
afterEach(() => closeScreenRoot(root));

const $ = (selector: string) => root.querySelector<HTMLElement>(selector);
const $$ = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
const button = (text: string) => $$('button').find((b) => b.textContent!.trim() === text) ?? null;
const radio = (label: string) => $$('[role="radio"]').find((b) => b.textContent!.includes(label))!;
/** Lets effects start their calls and the replies land, twice over for follow-ups. */
const flush = async () => {
  for (let i = 0; i < 3; i++) await act(settle);
};
const click = async (el: Element | null) => {
  expect(el).not.toBeNull();
  act(() => (el as HTMLElement).click());
  await flush();
};
const draw = async (node: preact.ComponentChild) => {
  act(() => render(node, root));
  await flush();
};
const toast = () => $('.p5-toast');
const preview = () => $('.p5-card-preview img')?.getAttribute('src') ?? null;

let renders = 0;
function cardHost(over: Record<string, unknown> = {}): FakeHost {
  renders = 0;
  return new FakeHost({
    render_card: () => ({ path: `/home/ana/.cache/cards/preview-${++renders}.png`, width: 1080, height: 1350, collage_drawn: 0 }),
    game_photos: { dated: [11, 12, 13, 14, 15, 16].map((file_id) => ({ file_id, year: 2010 })), undated: [99] },
    'plugin:dialog|save': '/home/ana/Pictures/card.png',
    save_card: (args: Record<string, unknown>) => args.outPath,
    share_card: (args: Record<string, unknown>) => args.outPath,
    copy_card: refuse('not_supported'),
    ...over,
  }).install();
}
const renderArgs = (host: FakeHost) => host.calls.filter(([cmd]) => cmd === 'render_card').map(([, args]) => args);

describe('the card maker', () => {
  it('renders the receipt on opening and shows the stored picture', async () => {
    const host = cardHost();
    await draw(<ShareCard planIds={[]} year={null} />);
    expect(renderArgs(host)).toEqual([{ kind: 'receipt', size: 'portrait' }]);
    expect(preview()).toBe('/card/preview-1.png');
    expect($('.p5-card-preview img')!.getAttribute('alt')).toBe('Card preview');
    expect($('.p5-card-preview')!.classList.contains('portrait')).toBe(true);
  });

  it('shows a placeholder and disables its buttons until the render ends', async () => {
    const reply = deferred<unknown>();
    cardHost({ render_card: () => reply.promise });
    await draw(<ShareCard planIds={['g1']} year={null} />);
    expect(preview()).toBeNull();
    expect($('.p5-card-wait .icon')).not.toBeNull();
    expect(['Save PNG', 'Copy', 'Save & show in the file manager'].map((t) => button(t)!.hasAttribute('disabled'))).toEqual([true, true, true]);
    expect(radio('Wide').hasAttribute('disabled')).toBe(false);
    reply.resolve({ path: '/c/a.png', width: 1080, height: 1350, collage_drawn: 0 });
    await flush();
    expect(button('Save PNG')!.hasAttribute('disabled')).toBe(false);
    expect(preview()).toBe('/card/a.png');
  });

  it('keeps only the newest reply when the size and then the kind change quickly', async () => {
    const replies: Array<ReturnType<typeof deferred<unknown>>> = [];
    const host = cardHost({
      render_card: () => {
        const d = deferred<unknown>();
        replies.push(d);
        return d.promise;
      },
    });
    await draw(<ShareCard planIds={[]} year={2019} />);
    await click(radio('Wide'));
    await click(radio('Certificate'));
    expect(renderArgs(host)).toEqual([
      { kind: 'receipt', size: 'portrait' },
      { kind: 'receipt', size: 'wide' },
      { kind: 'certificate', size: 'wide' },
    ]);
    const answer = async (i: number, path: string) => {
      replies[i].resolve({ path, width: 1200, height: 630, collage_drawn: 0 });
      await flush();
    };
    await answer(2, '/c/newest.png');
    replies[1].reject('Permission denied (os error 13)');
    await flush();
    await answer(0, '/c/first.png');
    expect(preview()).toBe('/card/newest.png');
    // A stale failure says nothing.
    expect(toast()).toBeNull();
    expect(sounds).toEqual(['tick', 'tick']);
  });

  it('keeps the last preview when a render fails and says why', async () => {
    const host = cardHost();
    await draw(<ShareCard planIds={[]} year={null} />);
    host.answers.render_card = refuse('Permission denied (os error 13)');
    await click(radio('Life map'));
    expect(preview()).toBe('/card/preview-1.png');
    expect(toast()!.classList.contains('bad')).toBe(true);
    expect(toast()!.textContent).toContain("isn't allowed to open that");
    expect(button('Save PNG')!.hasAttribute('disabled')).toBe(false);
  });

  it('sends the year for the life map only, and follows the kind the page asks for', async () => {
    const host = cardHost();
    await draw(<ShareCard planIds={[]} year={2019} kind="receipt" />);
    await draw(<ShareCard planIds={[]} year={2019} kind="life_map" turn={1} />);
    await click(radio('Certificate'));
    await draw(<ShareCard planIds={[]} year={2019} kind="life_map" turn={2} />);
    expect(renderArgs(host)).toEqual([
      { kind: 'receipt', size: 'portrait' },
      { kind: 'life_map', size: 'portrait', year: 2019 },
      { kind: 'certificate', size: 'portrait' },
      { kind: 'life_map', size: 'portrait', year: 2019 },
    ]);
    expect(radio('Life map').getAttribute('aria-checked')).toBe('true');
  });

  it('picks collage photos in order, at most four, and renders with them', async () => {
    const photos = deferred<unknown>();
    const host = cardHost({ game_photos: () => photos.promise });
    await draw(<ShareCard planIds={[]} year={null} />);
    await click($('[role="switch"]'));
    expect(root.textContent).toContain('Finding a few photos');
    // Switching it on with nothing picked changes nothing the host draws.
    expect(renderArgs(host)).toHaveLength(1);
    photos.resolve({ dated: [11, 12, 13, 14, 15, 16].map((file_id) => ({ file_id, year: 2010 })), undated: [99] });
    await flush();
    expect(host.calls.filter(([c]) => c === 'game_photos')).toEqual([['game_photos', { dated: 12, undated: 0 }]]);
    const picks = () => $$('.p5-pick');
    expect(picks()).toHaveLength(6);
    for (const i of [2, 0, 4]) await click(picks()[i]);
    expect(picks().map((p) => p.querySelector('.p5-pick-n')?.textContent ?? '')).toEqual(['2', '', '1', '', '3', '']);
    await click(picks()[0]);
    expect(picks().map((p) => p.querySelector('.p5-pick-n')?.textContent ?? '')).toEqual(['', '', '1', '', '2', '']);
    expect(root.textContent).toContain('2 of 4 picked');
    for (const i of [1, 5]) await click(picks()[i]);
    expect(picks().map((p) => p.hasAttribute('disabled'))).toEqual([true, false, false, true, false, false]);
    expect(renderArgs(host).at(-1)).toEqual({ kind: 'receipt', size: 'portrait', collageFileIds: [13, 15, 12, 16] });
    await click($('[role="switch"]'));
    expect(renderArgs(host).at(-1)).toEqual({ kind: 'receipt', size: 'portrait' });
    await click($('[role="switch"]'));
    expect(host.names().filter((c) => c === 'game_photos')).toHaveLength(1);
  });

  it.each([
    ['fails', refuse('database is locked')],
    ['has no dated photos', { dated: [], undated: [1, 2] }],
  ])('offers nothing to pick when game_photos %s', async (_name, answer) => {
    cardHost({ game_photos: answer });
    await draw(<ShareCard planIds={[]} year={null} />);
    await click($('[role="switch"]'));
    expect(root.textContent).toContain('No photos to pick from yet.');
    expect($$('.p5-pick')).toHaveLength(0);
  });
});

describe('saving, copying and showing', () => {
  it('asks where with a suggested name, then saves there', async () => {
    const host = cardHost();
    await draw(<ShareCard planIds={['g1']} year={null} />);
    await click(radio('Wide'));
    await click(radio('Certificate'));
    await click(button('Save PNG'));
    expect(host.calls.find(([c]) => c === 'plugin:dialog|save')![1]).toEqual({
      options: { defaultPath: 'Photo Marmix certificate wide.png', filters: [{ name: 'PNG', extensions: ['png'] }] },
    });
    expect(host.calls.find(([c]) => c === 'save_card')![1]).toEqual({
      kind: 'certificate',
      size: 'wide',
      planIds: ['g1'],
      outPath: '/home/ana/Pictures/card.png',
    });
    expect(toast()!.textContent).toBe('Saved');
    expect(toast()!.classList.contains('bad')).toBe(false);
    expect(sounds.at(-1)).toBe('keep');
  });

  it('does nothing more when the picker is cancelled', async () => {
    const host = cardHost({ 'plugin:dialog|save': null });
    await draw(<ShareCard planIds={[]} year={null} />);
    await click(button('Save & show in the file manager'));
    expect(host.names()).not.toContain('share_card');
    expect(toast()).toBeNull();
    expect(sounds).toEqual([]);
    expect(button('Save PNG')!.hasAttribute('disabled')).toBe(false);
  });

  it.each([
    ['save', 'Save PNG', 'save_card', 'Saved'],
    ['share', 'Save & show in the file manager', 'share_card', 'Saved and shown in the file manager'],
  ])('%s: the message of success', async (_name, label, cmd, message) => {
    const host = cardHost();
    await draw(<ShareCard planIds={[]} year={null} />);
    await click(button(label));
    expect(host.names().filter((c) => c === cmd)).toHaveLength(1);
    expect(toast()!.textContent).toBe(message);
  });

  it.each([
    ['exists', 'save_card', 'Save PNG', "There's already a file with that name there. Pick another name."],
    ['inside_source', 'share_card', 'Save & show in the file manager', 'Save it somewhere outside your sources, so they stay exactly as they are.'],
    ['inside_library', 'save_card', 'Save PNG', 'Save it somewhere outside your new library.'],
    ['no_folder', 'save_card', 'Save PNG', "That folder can't be found. Pick another place."],
    ['not_absolute', 'share_card', 'Save & show in the file manager', 'Pick a place to save it.'],
    ['/home/ana/x.png does not exist', 'share_card', 'Save & show in the file manager', GENERIC],
  ])('a refusal %s shows its sentence', async (refusal, cmd, label, sentence) => {
    cardHost({ [cmd]: refuse(refusal) });
    await draw(<ShareCard planIds={[]} year={null} />);
    await click(button(label));
    expect(toast()!.textContent).toBe(sentence);
    expect(toast()!.classList.contains('bad')).toBe(true);
    expect(sounds.at(-1)).toBe('error');
  });

  it('copying ends in the general error once the preview is drawn', async () => {
    const host = cardHost();
    await draw(<ShareCard planIds={[]} year={null} />);
    await click(button('Copy'));
    expect(host.calls.at(-1)).toEqual(['copy_card', { kind: 'receipt', size: 'portrait' }]);
    expect(toast()!.textContent).toBe(GENERIC);
    expect(sounds).toEqual(['error']);
  });

  it('a picker that cannot open here says so', async () => {
    cardHost({ 'plugin:dialog|save': refuse('Command plugin:dialog|save not found') });
    await draw(<ShareCard planIds={[]} year={null} />);
    await click(button('Save PNG'));
    expect(toast()!.textContent).toBe("A file picker can't open here. Type its full path instead.");
  });
});

const FIGURES: CertificateFigures = {
  files_total: 1200,
  files_accounted_for: 1200,
  lost: 0,
  duplicates_found: 340,
  proven_copies: 300,
  set_aside: 40,
  bytes_you_can_get_back: 4.2e9,
  verified: true,
  savings: { usd_per_year_cents: 2999 },
  sources: [
    { id: 1, name: 'Phone backup', kind: 'folder', kind_label: 'Folder', files: 800, accounted: 800, bytes: 1 },
    { id: 2, name: 'takeout.zip', kind: 'takeout_zip', kind_label: 'Google Takeout', files: 400, accounted: 399, bytes: 1 },
  ],
};

describe('the certificate', () => {
  it.each([
    ['complete', FIGURES, true, 'ok'],
    ['nothing lost but not all accounted', { ...FIGURES, files_accounted_for: 1199 }, false, 'ok'],
    ['one lost', { ...FIGURES, lost: 1 }, false, 'bad'],
  ])('%s', async (_name, figures, complete, lost) => {
    await draw(<CertificateCard figures={figures} />);
    expect($('.p5-cert')!.classList.contains('complete')).toBe(complete);
    expect($('.p5-lost')!.className).toBe(`p5-lost ${lost}`);
  });

  it('shows its lines, sources and foot', async () => {
    await draw(<CertificateCard figures={FIGURES} />);
    expect($('.p5-cert-big')!.textContent).toBe('1,200 files accounted for \u00b7 0 lost');
    expect($$('.p5-cert-lines > div').map((d) => [d.querySelector('dt')!.textContent, d.querySelector('dd')!.textContent])).toEqual([
      ['Extra copies found', '340'],
      ['Proven copies', '300'],
      ['Set aside', '40'],
      ['Space you can get back', '4.2 GB'],
      ['Cloud storage you can stop paying for', '$29.99/year (estimate)'],
    ]);
    expect($$('.p5-cert-src li').map((li) => [li.className, li.textContent])).toEqual([
      ['ok', 'Phone backupFolder \u00b7 800 of 800'],
      ['short', 'takeout.zipGoogle Takeout \u00b7 399 of 400'],
    ]);
    expect($('.p5-cert-foot')!.textContent).toBe('Every copy was read back and checked.');
  });

  it.each([
    ['no savings', null],
    ['savings of nothing', { usd_per_year_cents: 0 }],
  ])('no cloud line with %s', async (_name, savings) => {
    await draw(<CertificateCard figures={{ ...FIGURES, savings, verified: false }} />);
    expect(root.textContent).not.toContain('Cloud storage');
    expect($('.p5-cert-foot')!.textContent).toBe('Run verify to add the read-back check.');
  });
});

const MAP: LifeMap = {
  points: [
    { lat: 48.5, lon: 2.5, count: 100 },
    { lat: -33.5, lon: 151, count: 25 },
    { lat: 40.5, lon: -74, count: 0 },
  ],
  photos_with_place: 125,
  photos_total: 1400,
  countries: 3,
  cities: 1,
  years: [
    { year: 2018, count: 1 },
    { year: 2019, count: 124 },
  ],
};
const OUTLINE = { path: 'M0 0L10 0L10 10Z', view_box: '0 0 360 141' };

function mapHost(over: Record<string, unknown> = {}): FakeHost {
  return new FakeHost({ life_map: MAP, world_outline: OUTLINE, ...over }).install();
}

describe('the life map', () => {
  it('draws the land and a dot per place, sized by its count', async () => {
    const host = mapHost();
    await draw(<LifeMapCard />);
    expect(host.calls).toEqual([
      ['world_outline', {}],
      ['life_map', {}],
    ]);
    expect($('.p5-land')!.getAttribute('d')).toBe(OUTLINE.path);
    const dots = $$('circle.p5-dot').map((c) => [c.getAttribute('cx'), c.getAttribute('cy'), Number(c.getAttribute('r')).toFixed(2), c.textContent]);
    expect(dots).toEqual([
      ['182.5', '35.5', '4.00', '100 photos'],
      ['331', '117.5', '2.45', '25 photos'],
      ['106', '43.5', '0.90', '0 photos'],
    ]);
    expect($('svg.p5-map-art')!.getAttribute('aria-label')).toBe('World map with your photo places: 3 countries, 1 cities, 125 photos with a place');
    expect($('.p5-map-stats')!.textContent).toBe('3 countries1 city125 of 1,400 photos have a place');
    expect(button('Make it a card')).toBeNull();
  });

  it('narrows to one year and back', async () => {
    const host = mapHost({ life_map: (args: Record<string, unknown>) => (args.year === 2018 ? { ...MAP, points: [MAP.points[0]] } : MAP) });
    await draw(<LifeMapCard />);
    expect($$('.p5-yr').map((b) => [b.textContent, b.getAttribute('title'), b.getAttribute('aria-checked')])).toEqual([
      ['All years', null, 'true'],
      ['2018', '1 photo', 'false'],
      ['2019', '124 photos', 'false'],
    ]);
    await click(radio('2018'));
    expect(host.calls.at(-1)).toEqual(['life_map', { year: 2018 }]);
    expect($$('circle.p5-dot')).toHaveLength(1);
    expect(radio('2018').getAttribute('aria-checked')).toBe('true');
    await click(radio('All years'));
    expect(host.calls.at(-1)).toEqual(['life_map', {}]);
    expect(host.names().filter((c) => c === 'world_outline')).toHaveLength(1);
    expect(sounds).toEqual(['tick', 'tick']);
  });

  it('keeps the newest year when replies cross', async () => {
    const slow = deferred<unknown>();
    mapHost({ life_map: (args: Record<string, unknown>) => (args.year === 2018 ? slow.promise : args.year === 2019 ? { ...MAP, points: [] } : MAP) });
    await draw(<LifeMapCard />);
    await click(radio('2018'));
    await click(radio('2019'));
    slow.resolve(MAP);
    await flush();
    expect($$('circle.p5-dot')).toHaveLength(0);
  });

  it.each([
    ['one year and no points', { ...MAP, points: [], years: [{ year: 2019, count: 0 }] }, 0, true],
    ['no years', { ...MAP, years: [] }, 0, false],
  ])('%s', async (_name, map, chips, empty) => {
    mapHost({ life_map: map });
    await draw(<LifeMapCard />);
    expect($$('.p5-yr')).toHaveLength(chips);
    expect(root.textContent!.includes('No photos with a place yet. Phone photos usually have one.')).toBe(empty);
  });

  it('hides itself when the map cannot be read', async () => {
    mapHost({ life_map: refuse('database disk image is malformed') });
    await draw(<LifeMapCard makeCard={() => {}} />);
    expect(root.innerHTML).toBe('');
  });

  it('draws the dots on an empty map when the outline fails', async () => {
    mapHost({ world_outline: refuse('no outline') });
    await draw(<LifeMapCard />);
    expect($('.p5-land')).toBeNull();
    expect($('svg.p5-map-art')!.getAttribute('viewBox')).toBe('0 0 360 141');
    expect($$('circle.p5-dot')).toHaveLength(3);
  });

  it('hands the chosen year to "Make it a card"', async () => {
    mapHost();
    const made: Array<number | null> = [];
    await draw(<LifeMapCard makeCard={(y) => made.push(y)} />);
    await click(button('Make it a card'));
    await click(radio('2019'));
    await click(button('Make it a card'));
    expect(made).toEqual([null, 2019]);
  });
});

describe('the cards together', () => {
  it('"Make it a card" turns the maker to the map of that year, also a second time', async () => {
    const host = cardHost({ life_map: MAP, world_outline: OUTLINE, certificate: { certificate: FIGURES } });
    await draw(<DoneCards planIds={[]} />);
    expect(host.calls.find(([c]) => c === 'certificate')).toEqual(['certificate', { planIds: [] }]);
    expect($('.p5-cert')).not.toBeNull();
    await click(radio('2019'));
    await click(button('Make it a card'));
    expect(renderArgs(host).at(-1)).toEqual({ kind: 'life_map', size: 'portrait', year: 2019 });
    await click(radio('Receipt'));
    await click(button('Make it a card'));
    expect(renderArgs(host).at(-1)).toEqual({ kind: 'life_map', size: 'portrait', year: 2019 });
  });

  it('shows no certificate when its figures cannot be read', async () => {
    cardHost({ life_map: MAP, world_outline: OUTLINE, certificate: refuse('unknown plan id') });
    await draw(<DoneCards planIds={['nope']} />);
    expect($('.p5-cert')).toBeNull();
    expect($('.p5-share')).not.toBeNull();
  });
});
