// The last step: the storage receipt of the finished build, a read-back of
// the library on demand, the library and its manifest in the file manager,
// the tidy-up game, and the way on to the cards and the safe-to-erase
// checklist. The receipt lives in the shell's build state; the page reloads
// it after every check made here.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Mascot } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import { planCommands, scanCommands } from '../../bridge/commands';
import type { AnalysisCounts, GateStatus, Receipt, SourceEntry, VerifyResult } from '../../bridge/types';
import { CountUp } from '../../components/CountUp';
import { EmptyState } from '../../components/EmptyState';
import { ErrorNote } from '../../components/ErrorNote';
import { HeroCount } from '../../components/HeroCount';
import { Icon } from '../../icons/Icon';
import { errorText } from '../../lib/errors';
import { formatCount } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { E, T } from '../../lib/texts';
import type { BuildState } from '../../state/buildState';
import { completenessLine, FILE_MANAGER, footLine, receiptChips, safeEntry, shownCheck, verifyLine } from './rules';
import { readChosenPlans, readLeave, type ChosenPlans } from '../LeaveCloud/rules';
import { CloudSection } from './CloudSection';
import { TidyGame } from './TidyGame';
import { DoneCards } from './Cards';
import { chosenPlanIds } from '../CloudProof/rules';

/** The commands the step calls itself; tests and the gallery hand their own. */
export interface DoneHost {
  runVerify(): Promise<VerifyResult>;
  openLibrary(): Promise<unknown>;
  openManifest(): Promise<unknown>;
  analysisCounts(): Promise<AnalysisCounts | null>;
}

export const hostDone: DoneHost = {
  runVerify: () => planCommands.runVerify(),
  openLibrary: () => planCommands.openLibrary(),
  openManifest: () => planCommands.openManifest(),
  analysisCounts: () => scanCommands.analysisCounts(),
};

interface DoneProps {
  build: Pick<BuildState, 'receipt' | 'loadReceipt'>;
  gate: GateStatus | null;
  /** The sources in their list order; a cloud export among them brings the cloud section. */
  sources?: readonly SourceEntry[];
  startOver(): void;
  openChecklist(): void;
  host?: DoneHost;
}

/** How long after opening the page cheers. */
const CHEER_MS = 500;

const NO_SOURCES: readonly SourceEntry[] = [];

export function Done({ build, gate, sources = NO_SOURCES, startOver, openChecklist, host = hostDone }: DoneProps) {
  const [counts, setCounts] = useState<AnalysisCounts | null>(null);
  // The plans picked for leaving a cloud service, as the flow stored them when the page opened.
  const [plans, setPlans] = useState<ChosenPlans>(readChosenPlans);
  const [storedService] = useState(() => readLeave()?.service ?? null);
  const [missing, setMissing] = useState(false);
  useEffect(() => {
    let live = true;
    host.analysisCounts().then(
      (c) => live && setCounts(c),
      () => {},
    );
    if (!build.receipt)
      void build.loadReceipt().then((r) => {
        if (live && !r) setMissing(true);
      });
    const cheer = setTimeout(() => play('levelup'), CHEER_MS);
    return () => {
      live = false;
      clearTimeout(cheer);
    };
  }, []);

  const receipt = build.receipt;
  if (!receipt && missing)
    return (
      <div class="page done center">
        <EmptyState
          title={T('No library built yet')}
          text={T('Your receipt shows up here once your new library is built. Start by adding your photos.')}
          mood="idle"
          size={96}
        >
          <button type="button" class="btn primary" onClick={startOver}>
            {T('Add your photos')}
          </button>
        </EmptyState>
      </div>
    );
  if (!receipt)
    return (
      <div class="page done center">
        <Mascot size={120} mood="busy" />
        <p class="muted">{T('Printing your receipt\u2026')}</p>
      </div>
    );

  return (
    <div class="page done">
      <div class="done-row">
        <ReceiptCard receipt={receipt} counts={counts} />
        <div class="done-side">
          <TidyGame bytesFreed={receipt.bytes_freed} />
        </div>
      </div>

      <VerifyAndActions receipt={receipt} build={build} host={host} startOver={startOver} />

      <section class="done-cards" aria-labelledby="done-cards-title">
        <h2 id="done-cards-title" class="p5-h2">
          <Icon name="award" size={20} />
          {T('Your cards')}
        </h2>
        <DoneCards planIds={chosenPlanIds(plans)} />
        <SafeEntry gate={gate} open={openChecklist} />
        <CloudSection
          sources={sources}
          storedService={storedService}
          plans={plans}
          setPlans={setPlans}
          openChecklist={openChecklist}
        />
      </section>
    </div>
  );
}

function ReceiptCard({ receipt, counts }: { receipt: Receipt; counts: AnalysisCounts | null }) {
  const [reduced] = useState(prefersReducedMotion);
  const complete = completenessLine(receipt);
  const lines: Array<[string, number]> = [
    [T('Files in'), receipt.files_in],
    [T('Kept in your library'), receipt.kept],
    [T('Copies set aside'), receipt.set_aside],
    [T('Proven copies, not needed'), receipt.proven_copies],
  ];
  return (
    <section class="receipt-card" aria-label={T('Storage receipt')}>
      <div class="rc-head">
        <span class="rc-marm">
          <Mascot size={56} mood="cheer" />
          <Sparks n={reduced ? 0 : 26} x={50} y={40} />
        </span>
        <b>{T('Storage receipt')}</b>
        <span class="muted small">Photo Marmix</span>
      </div>
      {lines.map(([label, value]) => (
        <div key={label} class="rc-line">
          <span>{label}</span>
          <CountUp value={value} duration={1000} format={formatCount} />
        </div>
      ))}
      <hr class="rc-rule" />
      <HeroCount
        count={receipt.proven_copies + receipt.set_aside}
        countLabel={T('extra copies found')}
        bytes={receipt.bytes_freed}
        bytesLabel={T('you can get back')}
        note={T('Your originals are untouched. The extra copies are set aside, so the space is yours whenever you choose.')}
        chips={receiptChips(counts)}
      />
      <p class={complete.ok ? 'completeness ok' : 'completeness warn'}>
        <Icon name={complete.ok ? 'check' : 'warning'} size={16} />
        {complete.text}
      </p>
      <p class="muted small rc-foot">{footLine(receipt)}</p>
    </section>
  );
}

function VerifyAndActions({ receipt, build, host, startOver }: { receipt: Receipt; build: DoneProps['build']; host: DoneHost; startOver(): void }) {
  const [made, setMade] = useState<VerifyResult | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const verify = async () => {
    setError(null);
    setChecking(true);
    play('scan-start');
    try {
      const result = await host.runVerify();
      if (!live.current) return;
      setMade(result);
      const line = verifyLine(shownCheck(result, receipt));
      play(line.kind === 'ok' ? 'scan-done' : 'error');
      await build.loadReceipt();
    } catch (failure) {
      if (!live.current) return;
      setError(E(errorText(failure)));
      play('error');
    } finally {
      if (live.current) setChecking(false);
    }
  };

  const open = async (what: 'library' | 'manifest') => {
    if (what === 'manifest') setError(null);
    try {
      await (what === 'library' ? host.openLibrary() : host.openManifest());
      play('tick');
    } catch (failure) {
      if (!live.current) return;
      setError(E(errorText(failure)));
    }
  };

  const line = verifyLine(shownCheck(made, receipt));
  return (
    <>
      <section class="card verify-card">
        <div class="verify-head">
          <Icon name="shield" size={20} />
          <h3>{receipt.verified ? T('Verified') : T('Check it yourself')}</h3>
          <span class="grow" />
          <button type="button" class="btn soft small" disabled={checking} onClick={() => void verify()}>
            {checking ? T('Checking\u2026') : T('Run verify')}
          </button>
        </div>
        <p role="status" class={line.kind === 'none' ? 'verify-line muted small' : `verify-line ${line.kind}`}>
          {line.kind === 'none' ? null : <Icon name={line.kind === 'ok' ? 'check' : 'warning'} size={16} />}
          {line.text}
        </p>
        {error ? <ErrorNote error={error} small /> : null}
      </section>

      <div class="actions done-actions">
        <button type="button" class="btn primary" onClick={() => void open('library')}>
          <Icon name="folder" size={16} />
          {T('Open library in {fm}', { fm: T(FILE_MANAGER) })}
        </button>
        <button type="button" class="btn soft" onClick={() => void open('manifest')}>
          <Icon name="document" size={16} />
          {T('View manifest')}
        </button>
        <span class="grow" />
        <button type="button" class="btn ghost" onClick={startOver}>
          {T('Start over')}
        </button>
      </div>
    </>
  );
}

function SafeEntry({ gate, open }: { gate: GateStatus | null; open(): void }) {
  const entry = safeEntry(gate);
  return (
    <div class={entry.safe ? 'card p5-safe-entry safe' : 'card p5-safe-entry'}>
      <span class="p5-safe-ic" aria-hidden="true">
        <Icon name="shield" size={22} />
      </span>
      <div class="grow">
        <h3>{entry.heading}</h3>
        <p class="muted small">{entry.line}</p>
      </div>
      <button type="button" class="btn primary" onClick={open}>
        {T('Open the checklist')}
        <Icon name="arrowRight" size={16} />
      </button>
    </div>
  );
}
