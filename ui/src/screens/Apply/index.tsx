// The fourth step: a last look at what the build will do and its
// confirmation, then the build itself followed phase by phase, paused,
// resumed, and handed over to Done once it is finished. The build lives in
// the shell's build state; this screen reads it and calls its start and pause.
import { useEffect, useRef, useState } from 'preact/hooks';
import { AlbumScene } from '../../art/AlbumScene';
import { FallingPrints, type FallingPrint } from '../../art/Flights';
import { Mascot } from '../../art/Mascot';
import { planCommands } from '../../bridge/commands';
import type { ApplyStatus, ApplySummary } from '../../bridge/types';
import { CountUp } from '../../components/CountUp';
import { ErrorNote } from '../../components/ErrorNote';
import { ProgressRide } from '../../components/ProgressRide';
import { Icon } from '../../icons/Icon';
import { errorText } from '../../lib/errors';
import { baseName, formatCount, formatSize } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { trapTab } from '../../lib/trapTab';
import { play } from '../../lib/sound';
import { E, T } from '../../lib/texts';
import type { BuildState } from '../../state/buildState';
import {
  addPrint,
  applyPage,
  buildPercent,
  confirmLines,
  HAND_OVER_MS,
  meterPercent,
  PRINT_EVERY_MS,
  progressAction,
  progressError,
  progressLine,
  progressTitle,
  stepText,
  summaryLines,
  timeText,
} from './rules';

/** The one command the step calls itself; tests and the gallery hand their own. */
export interface ApplyHost {
  applySummary(): Promise<ApplySummary>;
}

export const hostApply: ApplyHost = { applySummary: () => planCommands.applySummary() };

interface ApplyProps {
  build: Pick<BuildState, 'status' | 'ready' | 'error' | 'start' | 'pause'>;
  back(): void;
  plan(): void;
  done(): void;
  host?: ApplyHost;
  /** Draws for the falling prints; tests fix them. */
  random?: () => number;
}

export function Apply({ build, back, plan, done, host = hostApply, random = Math.random }: ApplyProps) {
  const page = applyPage(build.ready, build.status);
  if (page === 'waiting')
    return (
      <div class="page apply center">
        <Mascot size={110} mood="busy" />
      </div>
    );
  if (page === 'progress') return <Progress status={build.status!} build={build} done={done} random={random} />;
  return <Summary build={build} back={back} plan={plan} host={host} />;
}

type SummaryRead = { kind: 'loading' } | { kind: 'failed'; error: string } | { kind: 'ready'; summary: ApplySummary };

function Summary({ build, back, plan, host }: { build: ApplyProps['build']; back(): void; plan(): void; host: ApplyHost }) {
  const [read, setRead] = useState<SummaryRead>({ kind: 'loading' });
  const [confirming, setConfirming] = useState(false);
  useEffect(() => {
    let live = true;
    host.applySummary().then(
      (summary) => live && setRead({ kind: 'ready', summary }),
      (failure) => live && setRead({ kind: 'failed', error: E(errorText(failure)) }),
    );
    return () => {
      live = false;
    };
  }, [host]);

  if (read.kind === 'loading')
    return (
      <div class="page apply center">
        <Mascot size={110} mood="busy" />
        <p class="muted">{T('Adding it all up\u2026')}</p>
      </div>
    );
  if (read.kind === 'failed')
    return (
      <div class="page apply">
        <ErrorNote error={read.error} />
        <div class="actions">
          <button type="button" class="btn ghost" onClick={back}>
            {T('Back')}
          </button>
        </div>
      </div>
    );

  const s = read.summary;
  const library = s.library;
  return (
    <div class="page apply">
      <div class="page-head">
        <Mascot size={84} mood="happy" />
        <div>
          <h1>{T('Ready to build your library')}</h1>
          <p>{T('One last look. Nothing happens until you say so.')}</p>
        </div>
      </div>

      <div class="hero-stats three">
        <Figure icon="check" good count={s.kept} label={T('files kept')} bytes={s.kept_bytes} />
        <Figure icon="box" count={s.set_aside} label={T('go to Set Aside')} bytes={s.set_aside_bytes} />
        <Figure icon="shield" count={s.proven_copies} label={T('proven copies')} bytes={s.proven_bytes} />
      </div>

      <section class="card apply-target">
        {library !== null ? (
          <div class="apply-lib">
            <Icon name="folder" size={22} />
            <div class="apply-lib-text">
              <b>{baseName(library)}</b>
              <span class="mono apply-lib-path" title={library}>
                {library}
              </span>
            </div>
          </div>
        ) : (
          <div class="sample-note warn-box">
            <Icon name="warning" size={18} />
            <p>{T('Choose a library folder on the plan first.')}</p>
            <button type="button" class="btn soft small" onClick={plan}>
              {T('Go to the plan')}
            </button>
          </div>
        )}
        <ul class="sum-lines">
          {summaryLines(s).map((line) => (
            <li key={line}>{line}</li>
          ))}
        </ul>
      </section>

      {build.error ? <ErrorNote error={build.error} /> : null}

      <div class="sticky-actions apply-actions">
        <button type="button" class="btn ghost" onClick={back}>
          {T('Back')}
        </button>
        <span class="grow" />
        <button
          type="button"
          class="btn primary big glow"
          disabled={library === null}
          onClick={() => {
            setConfirming(true);
            play('tick');
          }}
        >
          {T('Build my library')}
        </button>
      </div>

      {confirming && library !== null ? <Confirm summary={s} build={build} close={() => setConfirming(false)} /> : null}
    </div>
  );
}

function Figure({ icon, good = false, count, label, bytes }: { icon: 'check' | 'box' | 'shield'; good?: boolean; count: number; label: string; bytes: number }) {
  return (
    <div class={good ? 'hero ok' : 'hero'}>
      <span class="badge" aria-hidden="true">
        <Icon name={icon} />
      </span>
      <CountUp class="hero-n" value={count} duration={900} format={formatCount} />
      <b>{label}</b>
      <p class="muted small">{formatSize(bytes)}</p>
    </div>
  );
}

function Confirm({ summary, build, close }: { summary: ApplySummary; build: ApplyProps['build']; close(): void }) {
  const [starting, setStarting] = useState(false);
  const go = useRef<HTMLButtonElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const closeNow = useRef(close);
  closeNow.current = close;
  useEffect(() => {
    go.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        closeNow.current();
      } else if (box.current) trapTab(e, box.current, document.activeElement);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const start = async () => {
    setStarting(true);
    const started = await build.start();
    if (started) closeNow.current();
    else setStarting(false);
  };

  const lines = confirmLines(summary, summary.library ? baseName(summary.library) : '');
  return (
    <div
      class="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) closeNow.current();
      }}
    >
      <div ref={box} class="modal apply-confirm" role="alertdialog" aria-modal="true" aria-labelledby="apply-confirm-title">
        <Mascot size={64} mood="happy" />
        <h2 id="apply-confirm-title">{T('Nothing is erased')}</h2>
        <p>{lines.main}</p>
        <p class="muted small">{lines.small}</p>
        <div class="actions">
          <button type="button" class="btn ghost" onClick={() => closeNow.current()}>
            {T('Not yet')}
          </button>
          <button ref={go} type="button" class="btn primary big" disabled={starting} onClick={() => void start()}>
            {T('Build it')}
          </button>
        </div>
      </div>
    </div>
  );
}

function Progress({ status, build, done, random }: { status: ApplyStatus; build: ApplyProps['build']; done(): void; random: () => number }) {
  const [reduced] = useState(prefersReducedMotion);
  const running = status.state === 'running';
  const prints = useFallingPrints(running && !reduced, random);

  // A finished build hands over to Done by itself; leaving first, or a new
  // state, drops the timer.
  const doneNow = useRef(done);
  doneNow.current = done;
  useEffect(() => {
    if (status.state !== 'done') return;
    const timer = setTimeout(() => doneNow.current(), HAND_OVER_MS);
    return () => clearTimeout(timer);
  }, [status.state]);

  const shownPercent = useGlide(buildPercent(status), 400);
  const meter = meterPercent(status);
  const action = progressAction(status.state);
  const error = progressError(build.error, status);
  const time = timeText(status);
  return (
    <div class="page apply">
      <div class="apply-run">
        <div class="apply-art">
          {running ? (
            <AlbumScene form="sort" width={300}>
              <FallingPrints prints={prints} />
            </AlbumScene>
          ) : (
            <Mascot size={140} mood={status.state === 'done' ? 'cheer' : 'idle'} />
          )}
        </div>
        <h1>{progressTitle(status.state)}</h1>
        <p class="apply-phase">{progressLine(status)}</p>

        {/* The offer of games while the build runs comes here. */}
        <div class="play-offer-slot" hidden />

        <div class="run-meter" aria-live="polite">
          <ProgressRide percent={meter === null ? null : shownPercent} label={T('Build progress')} />
          <div class="meter-row">
            <span class="num apply-percent">{T('{p}% done', { p: Math.floor(shownPercent) })}</span>
            <StepFigures status={status} />
            {status.verified_files > 0 ? (
              <span class="apply-checked">
                <Icon name="shield" size={14} />
                {T('{n} checked', { n: formatCount(status.verified_files) })}
              </span>
            ) : null}
            {time ? <span class="eta">{time}</span> : null}
          </div>
        </div>

        {error ? <ErrorNote error={error} /> : null}

        <div class="actions apply-run-actions">
          {action === 'pause' ? (
            <button type="button" class="btn soft" onClick={() => void build.pause()}>
              <Icon name="pause" size={16} />
              {T('Pause')}
            </button>
          ) : action === 'resume' ? (
            <button type="button" class="btn primary big glow" onClick={() => void build.start()}>
              <Icon name="play" size={16} />
              {T('Resume')}
            </button>
          ) : (
            <button type="button" class="btn primary big" onClick={done}>
              {T('See your receipt')}
            </button>
          )}
        </div>
        <p class="muted small">{T('Your source files stay exactly as they are.')}</p>
      </div>
    </div>
  );
}

function StepFigures({ status }: { status: ApplyStatus }) {
  const files = useGlide(status.done_files, 600);
  const bytes = useGlide(status.done_bytes, 600);
  const text = stepText(status, files, bytes);
  return text ? <span class="muted num">{text}</span> : null;
}

/** A value that glides to each new target, on display frames; at once with reduced motion. */
function useGlide(value: number, duration: number): number {
  const [reduced] = useState(prefersReducedMotion);
  const [shown, setShown] = useState(value);
  const now = useRef(value);
  useEffect(() => {
    if (reduced) {
      now.current = value;
      setShown(value);
      return;
    }
    const from = now.current;
    const start = performance.now();
    let frame = 0;
    const step = (t: number) => {
      const p = Math.min(1, (t - start) / duration);
      const v = from + (value - from) * (1 - (1 - p) ** 3);
      now.current = v;
      setShown(v);
      if (p < 1) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
  }, [value, duration, reduced]);
  return shown;
}

/** A print every 1.1 s while `on`; only the newest few stay. */
function useFallingPrints(on: boolean, random: () => number): FallingPrint[] {
  const [prints, setPrints] = useState<FallingPrint[]>([]);
  const count = useRef(0);
  useEffect(() => {
    if (!on) return;
    const timer = setInterval(() => {
      count.current += 1;
      const key = count.current;
      setPrints((list) => addPrint(list, key, random));
    }, PRINT_EVERY_MS);
    return () => clearInterval(timer);
  }, [on]);
  return on ? prints : [];
}
