// The second step: the comparison of the scanned files and what it found, the
// new library's folder with its space plan, the folder tree and the dates,
// and the scan's details. What shows follows `pageParts`; the screen keeps
// only its celebration and the library card's state.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { AlbumScene } from '../../art/AlbumScene';
import { FlyingPhotos } from '../../art/Flights';
import { Mascot, type Mood } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import type { AnalysisProgress, ScanSummary, SpacePlan } from '../../bridge/types';
import { thumbUrl } from '../../bridge/urls';
import { CountUp } from '../../components/CountUp';
import { EmptyState } from '../../components/EmptyState';
import { ErrorNote } from '../../components/ErrorNote';
import { FindChips, type FindMessage } from '../../components/FindChips';
import { HeroCount } from '../../components/HeroCount';
import { ProgressRide } from '../../components/ProgressRide';
import { PlayOffer } from '../../games/Offer';
import { Icon } from '../../icons/Icon';
import { classChips, classHeading, classNote, REVIEW_CLASSES } from '../../lib/classes';
import { baseName, formatCount, formatSize } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { D, T } from '../../lib/texts';
import { TimeLeftEstimator } from '../../lib/timeLeft';
import type { ComparisonState } from '../../state/comparisonState';
import type { ScanState } from '../../state/scanState';
import { AiNamesPanel } from './AiNamesPanel';
import { DatesCard } from './DatesCard';
import { FoldersCard } from './FoldersCard';
import { hostPlan, type PlanHost } from './host';
import { LibraryCard } from './LibraryCard';
import { actionRow, celebrationMood, comparisonPercent, findText, pageParts, phaseText, planFigures } from './page';
import { usePlanPanels } from './panels';
import { refusalSentence } from './space';

interface PlanProps {
  scan: Pick<ScanState, 'summary'>;
  comparison: ComparisonState;
  back(): void;
  review(): void;
  skip(): void;
  host?: PlanHost;
}

const KINDS: Record<string, string> = { photo: 'Photos', video: 'Videos', sidecar: 'Sidecars', other: 'Other files' };

export function Plan({ scan, comparison, back, review, skip, host = hostPlan }: PlanProps) {
  const [reduced] = useState(prefersReducedMotion);
  const { running, counts, progress, error } = comparison;
  const summary = scan.summary;
  const parts = pageParts({ summary, running, counts, error });

  // The library card's state.
  const [space, setSpace] = useState<SpacePlan | null>(null);
  const [busy, setBusy] = useState(false);
  const [choiceError, setChoiceError] = useState<string | null>(null);
  const loadSpace = () => host.planSpace().then(setSpace, () => {});
  useEffect(() => {
    if (parts.settled) void loadSpace();
  }, [parts.settled, counts]);

  const choose = async () => {
    setChoiceError(null);
    setBusy(true);
    try {
      const [path] = await host.pickFolder().catch((failure) => {
        setChoiceError(refusalSentence(failure));
        return [] as string[];
      });
      if (!path) return;
      try {
        const plan = await host.setLibrary(path);
        setSpace(plan);
        if (plan.library_ok) play('keep');
        else if (plan.library_error) play('error');
      } catch (failure) {
        setChoiceError(refusalSentence(failure));
        play('error');
      }
    } finally {
      setBusy(false);
    }
  };

  const [panels, panelOps] = usePlanPanels(parts.settled, host);
  const celebration = useCelebration(comparison, host, reduced);
  const secondsLeft = useTimeLeft(progress, running);
  const figures = useMemo(() => planFigures(counts, space), [counts, space]);
  const actions = actionRow(parts.settled, figures, space);

  if (parts.kind === 'nothing-scanned')
    return (
      <div class="page plan center">
        <Mascot size={130} mood="idle" />
        <h1>{T('Nothing scanned yet')}</h1>
        <p class="muted">{T('Add your folders and run a scan first.')}</p>
        <button type="button" class="btn primary big" onClick={back}>
          {T('Back to import')}
        </button>
      </div>
    );
  if (parts.kind === 'nothing-found')
    return (
      <div class="page plan center">
        <EmptyState
          title={T('No photos or videos found')}
          text={T('The scan finished without finding any. Add the folder, disk or Takeout zips your photos are in, then scan again.')}
          mood="idle"
          size={110}
        >
          <button type="button" class="btn primary" onClick={back}>
            {T('Back to import')}
          </button>
        </EmptyState>
      </div>
    );

  const files = summary!.summary.files;
  const percent = comparisonPercent(progress);
  const extra = figures.provenFiles + figures.reviewFiles;
  const chips = classChips(counts).filter((c) => c.key !== 'copies').map(findText);

  return (
    <div class="page plan">
      <div class="page-head">
        <div class="plan-art">
          {running ? (
            <AlbumScene form="compare" width={150} />
          ) : celebration.flying.length ? (
            <AlbumScene form="sort" width={150}>
              <FlyingPhotos urls={celebration.flying} />
            </AlbumScene>
          ) : (
            <Mascot size={84} mood={celebration.mood ?? 'happy'} />
          )}
          {running ? null : <Sparks key={celebration.count} n={reduced || celebration.count === 0 ? 0 : 10} x={50} y={40} />}
        </div>
        <div>
          <h1>{running ? T('Looking through your photos\u2026') : T("Here's the plan")}</h1>
          <p>
            {D(files, '{n} file found', '{n} files found', { n: '\u0000' })
              .split('\u0000')
              .flatMap((piece, i) => (i ? [<CountUp key="n" value={files} duration={900} format={formatCount} />, piece] : [piece]))}
            {' \u00b7 '}
            {formatSize(Number(summary!.summary.bytes_total ?? 0))}
          </p>
        </div>
      </div>

      {parts.meter ? (
        <div class="card plan-meter" aria-live="polite">
          <ProgressRide percent={percent} label={T('Comparison progress')} />
          <div class="meter-row">
            <span>{phaseText(progress)}</span>
            {progress && progress.total > 1 ? (
              <span class="muted num">{T('{a} of {b}', { a: formatCount(progress.done), b: formatCount(progress.total) })}</span>
            ) : null}
            <span class="grow" />
            <button type="button" class="btn ghost small" onClick={() => void comparison.cancel()}>
              {T('Cancel')}
            </button>
          </div>
        </div>
      ) : null}

      <PlayOffer
        secondsLeft={running ? secondsLeft : null}
        percent={percent ?? 0}
        running={running}
        done={!running && counts !== null}
      />

      {parts.errorNote ? (
        <ErrorNote error={error}>
          <button type="button" class="btn ghost small" onClick={() => void comparison.start()}>
            {T('Try again')}
          </button>
        </ErrorNote>
      ) : null}

      {parts.notCompared ? (
        <div class="card plan-start">
          <p>{T('Photos not compared yet.')}</p>
          <button type="button" class="btn primary" onClick={() => void comparison.start()}>
            {T('Compare photos')}
          </button>
        </div>
      ) : null}

      {parts.finds ? <FindChips message={celebration.message} /> : null}

      {parts.results ? (
        <>
          {extra === 0 ? (
            <EmptyState
              title={T('No extra copies found')}
              text={T('Every photo here is one of a kind. Your new library will hold them all, sorted by date. Choose a folder for it below.')}
              mood="happy"
            />
          ) : (
            <HeroCount
              icon="shield"
              count={extra}
              countLabel={T('extra copies found')}
              bytes={figures.provenBytes + figures.reviewBytes}
              bytesLabel={T('you can get back')}
              chips={chips}
              note={
                figures.reviewBytes > 0
                  ? T('{sure} for sure, from proven copies. Up to {more} more after your quick look.', {
                      sure: formatSize(figures.provenBytes),
                      more: formatSize(figures.reviewBytes),
                    })
                  : T('From proven copies. Nothing else needs a look.')
              }
            />
          )}
          <div class="hero-stats">
            <div class="hero good">
              <Icon name="shield" />
              <CountUp class="hero-n" value={figures.provenFiles} />
              <b>{T('copies already handled')}</b>
              <p class="muted small">
                {T('Proven identical, {size} back. No review needed.', { size: '\u0000' })
                  .split('\u0000')
                  .flatMap((piece, i) =>
                    i ? [<CountUp key="s" value={figures.provenBytes} duration={900} format={formatSize} />, piece] : [piece],
                  )}
              </p>
            </div>
            <div class="hero">
              <Icon name="layers" />
              <CountUp class="hero-n" value={figures.groups} />
              <b>{T('groups to glance at')}</b>
              <p class="muted small">{figures.groups > 0 ? T('Riskiest first. Usually about five minutes.') : T('Nothing needs a look.')}</p>
            </div>
          </div>
        </>
      ) : null}

      <LibraryCard plan={space} busy={busy} choiceError={choiceError} choose={() => void choose()} />

      {parts.settled && figures.stacked.length ? (
        <section class="card copies">
          <div class="copies-head">
            <Icon name="layers" />
            <h3>{T('Stacked for a quick look')}</h3>
          </div>
          <ul class="classes">
            {figures.hasAuto ? (
              <li>
                <Icon name="copy" size={16} class="class-icon auto" />
                <span class="class-name">
                  {T('Same file and same photo')} <span class="tag ro">{T('Already handled')}</span>
                </span>
                <span class="muted small">{D(figures.provenFiles, '{n} copy', '{n} copies', { n: formatCount(figures.provenFiles) })}</span>
                <span />
                <span class="muted">{formatSize(figures.provenBytes)}</span>
              </li>
            ) : null}
            {figures.stacked.map((c) => (
              <li key={c.class}>
                <Icon name="layers" size={16} class="class-icon" />
                <span class="class-name">
                  {classHeading(c.class)}
                  {classNote(c.class) ? <span class="class-note">{classNote(c.class)}</span> : null}
                </span>
                <span class="muted small">{D(c.groups, '{n} group', '{n} groups', { n: formatCount(c.groups) })}</span>
                <b>{D(c.files, '{n} file', '{n} files', { n: formatCount(c.files) })}</b>
                <span class="muted">{formatSize(c.bytes)}</span>
              </li>
            ))}
          </ul>
          <p class="muted small">{T('Nothing is erased. Copies you set aside go to a Set Aside folder inside your new library.')}</p>
        </section>
      ) : null}

      {parts.settled ? (
        <>
          <FoldersCard
            plan={panels.plan}
            planError={panels.planError}
            busy={panels.busy}
            setLayout={(layout) => void panelOps.setLayout(layout)}
            rename={(event, name) => panelOps.rename(event, name)}
          >
            <AiNamesPanel host={host.aiNames} reloadPlan={() => void panelOps.reloadPlan()} />
          </FoldersCard>
          <DatesCard
            summary={panels.summary}
            undated={panels.plan?.undated ?? []}
            datesError={panels.datesError}
            decideClock={(key, accept) => panelOps.decideClock(key, accept)}
            decideSuggestion={(id, accept) => panelOps.decideSuggestion(id, accept)}
            dateFolder={(folder, year, month) => panelOps.dateFolder(folder, year, month)}
          />
        </>
      ) : null}

      <ScanDetails summary={summary!} compareAgain={parts.settled ? () => void comparison.start() : null} />

      <div class="sticky-actions plan-actions">
        <button type="button" class="btn ghost" onClick={back}>
          {T('Back')}
        </button>
        <span class="grow" />
        {actions.hint ? <span class="muted small">{actions.hint}</span> : null}
        {actions.skip ? (
          <button type="button" class="btn soft" disabled={actions.skip.disabled} onClick={skip}>
            {T('Skip review and keep everything')}
          </button>
        ) : null}
        {actions.primary ? (
          <button
            type="button"
            class={actions.primary.glow ? 'btn primary big glow' : 'btn primary big'}
            disabled={actions.primary.disabled}
            onClick={actions.primary.review ? review : skip}
          >
            {actions.primary.label}
          </button>
        ) : null}
      </div>
    </div>
  );
}

function ScanDetails({ summary, compareAgain }: { summary: ScanSummary; compareAgain: (() => void) | null }) {
  const s = summary.summary as Record<string, unknown>;
  const n = (key: string) => Number(s[key] ?? 0);
  const ledger = summary.ledger as Record<string, unknown>;
  const byKind = Object.entries((s.by_kind ?? {}) as Record<string, number>);
  const bySource = Object.entries((s.by_source ?? {}) as Record<string, number>);
  const tiles: Array<{ label: string; n: number; note?: string; warn?: boolean }> = [
    ...byKind.map(([kind, count]) => ({ label: KINDS[kind] ? T(KINDS[kind]) : kind, n: count })),
    { label: T('Not downloaded'), n: n('placeholders'), note: T('Cloud placeholders, never opened'), warn: true },
    { label: T('Skipped'), n: n('skipped'), note: T('System files and metadata') },
    { label: T('Undated'), n: n('undated'), note: T('Photos and videos without any date'), warn: true },
    { label: T('Unreadable'), n: n('unreadable'), note: T('Damaged or locked'), warn: true },
    ...(n('packages') > 0 ? [{ label: T('Library packages'), n: n('packages'), note: T('Photos libraries, not opened') }] : []),
    ...(n('takeout_linked') > 0
      ? [{ label: T('Takeout dates linked'), n: n('takeout_linked'), note: T('From the JSON next to each photo') }]
      : []),
  ];
  return (
    <details class="details card">
      <summary>{T('Scan details')}</summary>
      <div class="stats">
        {tiles.map((t) => (
          <div key={t.label} class={t.warn && t.n > 0 ? 'stat warn' : 'stat'}>
            <div class="stat-num">{formatCount(t.n)}</div>
            <div>{t.label}</div>
            {t.note ? <div class="stat-note">{t.note}</div> : null}
          </div>
        ))}
      </div>
      <ul class="by-source">
        {bySource.map(([path, count]) => (
          <li key={path}>
            <span title={path}>{baseName(path)}</span>
            <span class="num">{D(count, '{n} file', '{n} files', { n: formatCount(count) })}</span>
          </li>
        ))}
      </ul>
      {summary.ledger_complete ? (
        <p class="ledger ok">
          <Icon name="check" size={16} />
          {T('Every file has an outcome in the ledger ({n} files).', { n: formatCount(Number(ledger.files ?? 0)) })}
        </p>
      ) : (
        <p class="ledger warn">
          <Icon name="warning" size={16} />
          {T('{n} files have no outcome yet. Scan again to finish.', { n: formatCount(Number(ledger.missing ?? 0)) })}
        </p>
      )}
      {compareAgain ? (
        <button type="button" class="btn ghost small" onClick={compareAgain}>
          {T('Compare again')}
        </button>
      ) : null}
    </details>
  );
}

/**
 * The comparison's time left, estimated from its progress events: the
 * back end sends no estimate of its own. Each event is one sample; a new
 * phase starts the estimate again, because phases run at different rates.
 */
function useTimeLeft(progress: AnalysisProgress | null, running: boolean): number | null {
  const estimator = useRef<TimeLeftEstimator | null>(null);
  estimator.current ??= new TimeLeftEstimator();
  return useMemo(
    () => estimator.current!.update(progress?.done ?? 0, progress?.total ?? 0, progress?.phase, running),
    [progress, running],
  );
}

interface Celebration {
  mood: Mood | null;
  count: number;
  message: FindMessage | null;
  flying: string[];
}

/**
 * The end of a comparison that found something: a mood, sparks, the find
 * messages one after another and a few of the photos flying into the album.
 * Armed when a run ends, fired by the counts the end brought.
 */
function useCelebration(comparison: ComparisonState, host: PlanHost, reduced: boolean): Celebration {
  const [state, setState] = useState<Celebration>({ mood: null, count: 0, message: null, flying: [] });
  const wasRunning = useRef(comparison.running);
  const armed = useRef(false);
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const later = (ms: number, run: () => void) => timers.current.push(setTimeout(run, ms));
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  useEffect(() => {
    if (wasRunning.current && !comparison.running) armed.current = true;
    if (comparison.running) armed.current = false;
    wasRunning.current = comparison.running;
  }, [comparison.running]);

  useEffect(() => {
    const counts = comparison.counts;
    if (!armed.current || !counts) return;
    armed.current = false;
    const mood = celebrationMood(counts);
    if (!mood) return;
    setState((s) => ({ ...s, mood, count: s.count + 1 }));
    later(2400, () => setState((s) => ({ ...s, mood: null })));
    later(350, () => play('found'));
    classChips(counts)
      .slice(0, 4)
      .forEach((chip, i) =>
        later(500 + 1300 * i, () => setState((s) => ({ ...s, message: { key: `${s.count}:${i}`, text: findText(chip) } }))),
      );
    const first = REVIEW_CLASSES.find((c) => counts.classes.some((x) => x.class === c && x.groups > 0));
    if (reduced || !first) return;
    host.reviewGroups(first, 0, 4).then(
      (groups) => {
        const ids = groups.flatMap((g) => g.members.map((m) => m.file_id)).slice(0, 8);
        setState((s) => ({ ...s, flying: ids.map((id) => thumbUrl(id)) }));
        later(1500 + 280 * ids.length, () => setState((s) => ({ ...s, flying: [] })));
      },
      () => {},
    );
  }, [comparison.counts]);
  return state;
}
