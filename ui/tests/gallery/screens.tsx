// Whole screens in fixed states for the browser test: `?screen=NAME` draws
// one of them alone in the window's layout, at the real widths.
import type { JSX } from 'preact';
import { GamesWindow } from '../../src/games/GamesWindow';
import { Apply } from '../../src/screens/Apply';
import { Done } from '../../src/screens/Done';
import { Import } from '../../src/screens/Import';
import { Plan } from '../../src/screens/Plan';
import { About } from '../../src/shell/About';
import { CompareView } from '../../src/screens/Review/CompareView';
import { Review } from '../../src/screens/Review/Review';
import { memoryReviewHost, reviewCounts, reviewGroup } from '../fixtures/review';
import { installGamesHost } from '../fixtures/games';
import { fakeScan, progress, SOURCES, summary } from '../fixtures/scan';
import { fakeComparison, memoryPlanHost, organizePlan, PLAN_SCAN, SPACES, DATES } from '../fixtures/plan';
import { AI_MISSING, AI_READY, AI_SUGGESTIONS, MemoryAiNames } from '../fixtures/aiNames';
import { SAFETY_SCREENS } from './safety';
import { APPLY_SUMMARY, applyHost, doneHost, fakeBuild, GATE_HALF, GATE_SAFE, RECEIPT, RECEIPT_TROUBLE, receiptBuild, STATUSES } from '../fixtures/build';
import { installCardsHost, lifeMapOf } from '../fixtures/cards';
import { cloudItems, cloudProof, PLANS, savingsFor } from '../fixtures/safety';
import type { SourceEntry } from '../../src/bridge/types';
import { refuse } from '../unit/fakeHost';

const noop = () => {};
const importIn = (over: Parameters<typeof fakeScan>[0]) => () => <Import scan={fakeScan(over)} next={noop} leave={noop} />;

const REVIEW_TOTALS = { resaved: 3, burst: 61, screenshot: 4 };
const reviewIn = () => (
  <Review counts={reviewCounts(REVIEW_TOTALS)} back={noop} finish={noop} commands={memoryReviewHost(REVIEW_TOTALS)} />
);

function ReviewOf({ totals }: { totals: Record<string, number> }) {
  return <Review counts={reviewCounts(totals)} back={noop} finish={noop} commands={memoryReviewHost(totals)} />;
}

const planIn =
  (space: string, over: Parameters<typeof fakeComparison>[0] = {}, plan = organizePlan(), aiNames?: () => MemoryAiNames) =>
  () => (
    <Plan
      scan={{ summary: PLAN_SCAN }}
      comparison={fakeComparison(over)}
      back={noop}
      review={noop}
      skip={noop}
      host={memoryPlanHost(SPACES[space], plan, DATES, aiNames?.())}
    />
  );

/** The AI names panel's host, sending `events` once the panel listens. */
function aiNamesIn(status = AI_READY, list = AI_SUGGESTIONS, events: (host: MemoryAiNames) => void = noop) {
  return () => {
    const host = new MemoryAiNames(status, list);
    const listen = host.listen.bind(host);
    host.listen = (handlers) => {
      const stop = listen(handlers);
      setTimeout(() => events(host));
      return stop;
    };
    return host;
  };
}

/** The running scan with the games window open on one game. */
function gamesOn(tab: string, done = false) {
  return () => {
    localStorage.setItem('pm-game-tab', tab);
    installGamesHost();
    return (
      <>
        <Import scan={fakeScan({ sources: SOURCES, running: !done, progress: progress() })} next={noop} leave={noop} />
        <GamesWindow secondsLeft={done ? null : 190} percent={done ? 100 : 43} running={!done} done={done} onClose={noop} />
      </>
    );
  };
}

const applyIn =
  (status: string | null, summary = APPLY_SUMMARY, error: string | null = null) =>
  () => <Apply build={fakeBuild(status ? STATUSES[status] : null, error)} host={applyHost(summary)} back={noop} plan={noop} done={noop} />;

const doneIn =
  (receipt: typeof RECEIPT | null, gate = GATE_HALF, cards: Record<string, unknown> = {}) =>
  () => {
    installCardsHost(cards);
    return <Done build={receiptBuild(receipt)} gate={gate} host={doneHost} startOver={noop} openChecklist={noop} />;
  };

/** The Done step with a cloud export among the sources and, when given, the flow's stored choice. */
const doneWithCloud =
  (sources: SourceEntry[], leave: object | null, proof = cloudProof()) =>
  () => {
    if (leave) localStorage.setItem('pm.leave', JSON.stringify(leave));
    else localStorage.removeItem('pm.leave');
    installCardsHost({
      cloud_proof: proof,
      cloud_only_items: (args: Record<string, unknown>) =>
        cloudItems(Number(args.offset), Math.max(0, Math.min(Number(args.limit), proof.cloud_only - Number(args.offset)))),
      storage_plans: PLANS,
      savings: (args: Record<string, unknown>) => savingsFor(args.planIds as string[]),
    });
    return <Done build={receiptBuild(RECEIPT)} gate={GATE_SAFE} sources={sources} host={doneHost} startOver={noop} openChecklist={noop} />;
  };

export const SCREENS: Record<string, () => JSX.Element> = {
  'apply-summary': applyIn(null),
  'apply-nolib': applyIn(null, { ...APPLY_SUMMARY, library: null, merged_copies: 0, unresolved_groups: 0 }, 'backup_running'),
  'apply-confirm': applyIn(null),
  'apply-running': applyIn('running'),
  'apply-paused': applyIn('paused'),
  'apply-failed': applyIn('failed'),
  'apply-done': applyIn('done'),
  'done-receipt': doneIn(RECEIPT, GATE_SAFE),
  'done-trouble': doneIn(RECEIPT_TROUBLE),
  'done-empty': doneIn(null),
  'done-collage': doneIn(RECEIPT, GATE_SAFE),
  'done-cards-bare': doneIn(RECEIPT_TROUBLE, GATE_HALF, {
    certificate: refuse('unknown plan id'),
    life_map: { ...lifeMapOf(null, []), photos_total: 12_480 },
    game_photos: { dated: [], undated: [] },
    save_card: refuse('inside_source'),
    'plugin:dialog|save': '/home/ana/Pictures/card.png',
  }),
  'done-cloud': doneWithCloud(SOURCES, { service: 'google_photos', step: 4, plans: { google_one: 'google_one_2tb' } }),
  // Only an iCloud export, counted with some photos still missing, and no plan chosen yet.
  'done-cloud-icloud': doneWithCloud(
    [SOURCES[0], SOURCES[3]],
    null,
    cloudProof({ service: 'icloud', service_label: 'iCloud', source_ids: [4], complete: false, missing: 14, cloud_only: 3 }),
  ),
  'games-twins': gamesOn('twins'),
  'games-year': gamesOn('year'),
  'games-sort': gamesOn('sort'),
  'games-done': gamesOn('twins', true),
  about: () => {
    installGamesHost();
    return (
      <>
        {importIn({ sources: SOURCES })()}
        <About credits={['GeoNames: place names from geonames.org, CC BY 4.0', 'Natural Earth land outline, public domain, drawn from the 1:110m land polygons: a long line that keeps going']} onClose={noop} />
      </>
    );
  },
  'plan-running': planIn('none', {
    running: true,
    counts: null,
    progress: { phase: 'verdicts', done: 1_840, total: 6_200 },
  }),
  'plan-groups': planIn('none'),
  'plan-refused': planIn('refused'),
  'plan-short': planIn('short'),
  'plan-shared': planIn('shared'),
  'plan-ready': planIn('ready'),
  'plan-months': planIn('ready', {}, organizePlan(14, 3, 14, 'month')),
  'plan-ai-names': planIn('ready', {}, organizePlan(), aiNamesIn()),
  'plan-ai-running': planIn('ready', {}, organizePlan(), aiNamesIn(AI_READY, [], (h) => h.progress({ done: 2, total: 7, current: '2024-03-15' }))),
  'plan-ai-missing': planIn('ready', {}, organizePlan(), aiNamesIn(AI_MISSING, [])),
  'plan-ai-signed-out': planIn(
    'ready',
    {},
    organizePlan(),
    aiNamesIn(AI_READY, AI_SUGGESTIONS, (h) => h.error({ code: 'not_signed_in', message: 'not_signed_in: Please run /login' })),
  ),
  // For the folders card's benchmark.
  'plan-2000': planIn('ready', {}, organizePlan(2000, 20, 500)),
  'review-feed': reviewIn,
  'review-compare': () => (
    <>
      {reviewIn()}
      <CompareView group={reviewGroup(1, 'resaved', 4)} decision={null} reduced close={noop} keepInstead={noop} toggle={noop} />
    </>
  ),
  // For the browser test and the scrolling benchmark.
  'review-bursts': () => <ReviewOf totals={{ burst: 61 }} />,
  'review-5000': () => <ReviewOf totals={{ burst: 5000 }} />,
  'review-none': () => <Review counts={reviewCounts({ duplicate: 40 })} back={noop} finish={noop} />,
  'import-empty': importIn({}),
  'import-sources': importIn({ sources: SOURCES }),
  'import-starting': importIn({ sources: SOURCES, running: true }),
  'import-running': importIn({ sources: SOURCES, running: true, progress: progress() }),
  'import-done': importIn({ sources: SOURCES, progress: progress({ files_seen: 5200, bytes_seen: 4_900_000_000 }), summary: summary(true, 5200) }),
  'import-early': importIn({
    sources: SOURCES,
    progress: progress({ bytes_total: null }),
    summary: summary(false, 2500),
  }),
  'import-nothing': importIn({ sources: SOURCES.slice(0, 1), progress: progress({ files_seen: 0, files_read: 0, bytes_seen: 0, bytes_read: 0 }), summary: summary(true, 0) }),
  'import-error': importIn({
    sources: SOURCES.slice(0, 2),
    summary: summary(true, 12841),
    error: 'Cannot open /media/ana/Gone: No such file or directory',
  }),
  ...SAFETY_SCREENS,
};

/** Marks the rows whose children must neither overlap nor stick out. */
export function markScreenRows(): void {
  const mark = (selector: string, name: string) =>
    document.querySelectorAll(selector).forEach((el, i) => el.setAttribute('data-no-overlap', `${name}-${i}`));
  mark('.page-head', 'head');
  mark('.import-actions', 'actions');
  mark('.path-field', 'path');
  mark('.src', 'source');
  mark('.src-title', 'source-title');
  mark('.p5-leave-card', 'teaser');
  mark('.space-head', 'space-head');
  mark('.lib-path', 'lib-path');
  mark('.org-bar', 'org-bar');
  mark('.plan-actions', 'plan-actions');
  mark('.pww-top', 'games-top');
  mark('.pww-tabs', 'games-tabs');
  mark('.pww-offer', 'offer');
  mark('.rs-buckets', 'buckets');
  mark('.about-head', 'about-head');
  mark('.p5-gate-head', 'gate-head');
  mark('.p5-target', 'target');
  mark('.p5-sub', 'backup-sub');
  mark('.p5-records li', 'record');
  mark('.p5-wsteps', 'leave-steps');
  mark('.p5-leave-head', 'leave-head');
  mark('.p5-wcard .actions', 'leave-actions');
  mark('.p5-bar', 'bar');
  mark('.p5-proof-pills', 'proof-pills');
  mark('.p5-seg', 'plans');
  mark('.apply-actions', 'apply-actions');
  mark('.meter-row', 'meter-row');
  mark('.rc-line', 'receipt-line');
  mark('.verify-head', 'verify-head');
  mark('.done-actions', 'done-actions');
  mark('.p5-safe-entry', 'safe-entry');
  mark('.p5-share-top', 'share-top');
  mark('.p5-share-actions', 'share-actions');
  mark('.p5-map-head', 'map-head');
  mark('.p5-cert-lines > div', 'cert-line');
}
