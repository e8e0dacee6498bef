// The safe-to-erase checklist over the step: per source, its three checks;
// the library's read-back; and the second copy on another disk with its runs.
// It never erases anything, it only says when erasing would lose nothing.
import { memo } from 'preact/compat';
import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { Mascot } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import { planCommands, safetyCommands } from '../../bridge/commands';
import { listenEvent } from '../../bridge/invoke';
import { openDialog } from '../../bridge/platform';
import type {
  BackupDone,
  BackupKind,
  BackupRecord,
  BackupStatus,
  BackupTarget,
  GateStatus,
  SourceGate,
} from '../../bridge/types';
import { EmptyState } from '../../components/EmptyState';
import { ErrorNote } from '../../components/ErrorNote';
import { ProgressRide } from '../../components/ProgressRide';
import { Toast, type ToastMessage } from '../../components/Toast';
import { Icon, sourceIcon } from '../../icons/Icon';
import { errorText, friendlyError } from '../../lib/errors';
import { baseName, formatCount, formatRunTime, formatSize, timeLeftText } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { readKey, writeKey } from '../../lib/storage';
import { E, T } from '../../lib/texts';
import { preset } from '../Review/motion';
import {
  backupPercent,
  backupRunning,
  FILE_MANAGER,
  freshBackupStatus,
  newlyPassing,
  orderedChecks,
  passedChecks,
  phaseText,
  problemsText,
  recordIcon,
  recordNote,
  RECORDS_SHOWN,
  refusalSentence,
  safeCountText,
  sourcePasses,
  verifyOutcome,
} from './rules';

export interface ChecklistProps {
  /** The shell's gate, null until it is known. */
  gate: GateStatus | null;
  refresh(): Promise<void>;
  close(): void;
}

/** The checklist's round tick: a dashed ring that fills and draws its check when on. */
function Tick({ on, delay }: { on: boolean; delay: number }) {
  return (
    <svg class={on ? 'p5-tick on' : 'p5-tick'} width="22" height="22" viewBox="0 0 22 22" aria-hidden="true" style={{ '--d': `${delay}ms` }}>
      <circle cx="11" cy="11" r="10" />
      {on ? <path d="M6.5 11.4 9.6 14.4 15.6 8.2" /> : null}
    </svg>
  );
}

interface SourceCardProps {
  source: SourceGate;
  burst: number;
  reveal: (path: string) => void;
}

function SourceCardView({ source, burst, reveal }: SourceCardProps) {
  const passes = sourcePasses(source);
  const name = baseName(source.source_path);
  const fm = T(FILE_MANAGER);
  return (
    <li class={passes ? 'card p5-gate safe' : 'card p5-gate'}>
      <div class="p5-gate-head">
        <span class="p5-gate-ic">
          <Icon name={sourceIcon(source.source_kind)} size={20} />
        </span>
        <div class="p5-gate-name grow">
          <b>{name}</b>
          <span class="mono muted" title={source.source_path}>
            {source.source_path}
          </span>
        </div>
        <span class={passes ? 'p5-pill ok' : 'p5-pill'}>
          {passes ? T('All 3 checks passed') : T('{n} of 3 checks passed', { n: passedChecks(source) })}
        </span>
      </div>
      <ul class="p5-checks">
        {orderedChecks(source).map(({ id, label, item }, i) => {
          const on = item?.pass === true;
          const at = item?.at ? formatRunTime(item.at) : '';
          return (
            <li key={id} class={on ? 'p5-check' : 'p5-check p5-todo'}>
              <Tick on={on} delay={i * 180} />
              <div>
                <b>{T(label)}</b>
                {item?.reason || at ? (
                  <small class="muted">
                    {E(item?.reason)}
                    {at ? `${item?.reason ? ' · ' : ''}${at}` : ''}
                  </small>
                ) : null}
              </div>
            </li>
          );
        })}
      </ul>
      {passes ? (
        <div class="p5-safe">
          <div class="p5-safe-art">
            <Mascot size={64} mood="cheer" />
            <Sparks key={burst} n={burst} x={50} y={30} />
          </div>
          <div class="grow">
            <h3 class="p5-safe-h">
              <Icon name="shield" size={18} />
              {T('Safe to erase {name}', { name })}
            </h3>
            <p>
              {T(
                'Every file from it is accounted for, your new library was read back and matches, and a checked second copy sits on another disk. You no longer need this source to keep your photos.',
              )}
            </p>
            <p class="muted small">
              {T("Photo Marmix never erases anything itself. When you're ready, empty or reuse the disk yourself in {fm}.", { fm })}
            </p>
            <button type="button" class="btn soft small" onClick={() => reveal(source.source_path)}>
              <Icon name="folder" size={16} />
              {T('Show in {fm}', { fm })}
            </button>
          </div>
        </div>
      ) : source.explanation ? (
        <p class="p5-gate-why muted small">{E(source.explanation)}</p>
      ) : null}
    </li>
  );
}

/**
 * Every "gate-changed" brings the whole gate as new objects, though mostly one
 * source changed: a card is drawn again only when its source reads differently.
 */
const SourceCard = memo(
  SourceCardView,
  (a: SourceCardProps, b: SourceCardProps) =>
    a.burst === b.burst && a.reveal === b.reveal && JSON.stringify(a.source) === JSON.stringify(b.source),
);

function RecordRow({ record }: { record: BackupRecord }) {
  const icon = recordIcon(record);
  const tone = icon === 'check' ? ' ok' : icon === 'warning' ? ' failed' : '';
  return (
    <li>
      <span class={`p5-rec-ic${tone}`}>
        <Icon name={icon} size={13} />
      </span>
      <div class="p5-rec-main">
        <b>
          {record.kind === 'verify' ? T('Checked') : T('Copied')} · {formatRunTime(record.finished_at)}
        </b>
        <span class="mono muted" title={record.path}>
          {record.path}
        </span>
      </div>
      <small class={icon === 'warning' ? 'p5-rec-note bad' : 'p5-rec-note muted'}>{recordNote(record)}</small>
    </li>
  );
}

function BackupProgress({ progress, cancel }: { progress: BackupStatus; cancel: () => void }) {
  const running = backupRunning(progress);
  return (
    <div class="p5-bk-run">
      <ProgressRide
        percent={backupPercent(progress)}
        label={progress.kind === 'verify' ? T('Checking the backup') : T('Making the second copy')}
      />
      <div class="p5-sub">
        <span>{phaseText(progress)}</span>
        <span>{T('{a} of {b} files', { a: formatCount(progress.done_files), b: formatCount(progress.total_files) })}</span>
        <span>{T('{a} of {b}', { a: formatSize(progress.done_bytes), b: formatSize(progress.total_bytes) })}</span>
        {progress.problems > 0 ? <span class="p5-warn">{problemsText(progress.problems)}</span> : null}
        {running && typeof progress.eta_secs === 'number' ? <span>{timeLeftText(progress.eta_secs)}</span> : null}
        <span class="grow" />
        {running ? (
          <button type="button" class="btn ghost small" onClick={cancel}>
            <Icon name="close" size={14} />
            {T('Cancel')}
          </button>
        ) : null}
      </div>
    </div>
  );
}

export function Checklist({ gate, refresh, close }: ChecklistProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [target, setTarget] = useState<BackupTarget | null>(null);
  const [progress, setProgress] = useState<BackupStatus | null>(null);
  const [records, setRecords] = useState<BackupRecord[]>([]);
  const [verifying, setVerifying] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [verified, setVerified] = useState<{ passed: boolean; text: string } | null>(null);
  const [bursts, setBursts] = useState<Record<number, number>>({});
  const [toast, setToast] = useState<ToastMessage | null>(null);
  const celebrated = useRef(new Set<number>());
  const live = useRef(true);
  const toasts = useRef(0);

  const say = (text: string, bad = false) => setToast({ key: ++toasts.current, text, bad });
  const loadRecords = () =>
    safetyCommands.backupRecords().then(
      (list) => live.current && setRecords(Array.isArray(list) ? list : []),
      () => {},
    );

  useEffect(() => {
    live.current = true;
    void refresh();
    void loadRecords();
    safetyCommands.backupStatus().then(
      (status) => live.current && status && setProgress(status),
      () => {},
    );
    // A stored folder is checked without a sound: its disk may simply be gone.
    const stored = readKey('pm.backupFolder');
    if (stored)
      safetyCommands.backupCheckTarget(stored).then(
        (answer) => live.current && setTarget(answer),
        () => {},
      );
    const stops = [
      listenEvent<BackupStatus>('backup-progress', (status) => status && setProgress(status)),
      listenEvent<BackupDone>('backup-done', (done) => {
        void loadRecords();
        if (!done) return;
        if (done.cancelled) {
          setProgress(null);
          say(T('Stopped. Nothing in the backup was replaced.'));
          play('putback');
          return;
        }
        const ok = done.record?.result === 'ok';
        setProgress((p) => (p ? { ...p, state: ok ? 'done' : 'failed' } : p));
        if (ok) {
          say(done.kind === 'verify' ? T('Backup checked: every file matches') : T('Second copy made and checked'));
          play('scan-done');
        } else {
          setError(
            done.error
              ? refusalSentence(done.error)
              : T("Some files in the backup don't match. See the latest run below."),
          );
          play('error');
        }
      }),
    ];
    return () => {
      live.current = false;
      stops.forEach((stop) => stop());
    };
  }, []);

  // Each passing source is celebrated once while the overlay is open.
  useEffect(() => {
    const fresh = newlyPassing(gate?.sources ?? [], celebrated.current);
    if (!fresh.length) return;
    const n = preset('finish', reduced).confetti;
    for (const id of fresh) {
      celebrated.current.add(id);
      play('levelup');
    }
    setBursts((b) => ({ ...b, ...Object.fromEntries(fresh.map((id) => [id, n])) }));
  }, [gate]);

  const running = backupRunning(progress);

  const check = async (path: string) => {
    try {
      const answer = await safetyCommands.backupCheckTarget(path);
      if (!live.current) return;
      setTarget(answer);
      play(answer.ok ? 'found' : 'error');
      if (answer.ok) writeKey('pm.backupFolder', path);
    } catch (failure) {
      if (!live.current) return;
      setTarget({ folder: path, ok: false, refused: errorText(failure) });
      play('error');
    }
  };

  const choose = async () => {
    let picked: string[];
    try {
      picked = await openDialog({ directory: true, multiple: false, title: T('Choose backup folder') });
    } catch (failure) {
      setError(errorText(failure));
      return;
    }
    if (picked[0]) await check(picked[0]);
  };

  const start = async (kind: BackupKind) => {
    if (!target?.ok) return;
    setError(null);
    setStarting(true);
    try {
      await (kind === 'verify' ? safetyCommands.startBackupVerify(target.folder) : safetyCommands.startBackup(target.folder));
      if (live.current) {
        setProgress(freshBackupStatus(kind));
        play('scan-start');
      }
    } catch (failure) {
      if (live.current) {
        setError(refusalSentence(errorText(failure)));
        play('error');
      }
    } finally {
      if (live.current) setStarting(false);
    }
  };

  const cancel = () => {
    void safetyCommands.cancelBackup().catch(() => {});
    play('putback');
  };

  const verify = async () => {
    setError(null);
    setVerified(null);
    setVerifying(true);
    play('scan-start');
    try {
      const result = await planCommands.runVerify();
      const outcome = verifyOutcome(result);
      if (live.current) setVerified(outcome);
      play(outcome.passed ? 'scan-done' : 'error');
      await refresh();
    } catch (failure) {
      if (live.current) setError(E(errorText(failure)));
      play('error');
    } finally {
      if (live.current) setVerifying(false);
    }
  };

  // One function for the page's life, so the cards need not be drawn again for it.
  const reveal = useCallback((path: string) => {
    safetyCommands.revealInFinder(path).then(
      () => play('tick'),
      (failure) => say(friendlyError(failure).text, true),
    );
  }, []);

  const sources = gate?.sources ?? [];
  const passing = sources.filter(sourcePasses).length;

  return (
    <div class="page p5-checklist">
      <div class="page-head">
        <Mascot size={84} mood={gate?.safe ? 'cheer' : 'idle'} />
        <div>
          <h1>{T('Safe to erase?')}</h1>
          <p>
            {T(
              'Three checks per source before you reuse a disk or cancel a cloud plan. Photo Marmix never erases anything; it tells you when it would be safe.',
            )}
          </p>
        </div>
      </div>

      {sources.length ? <p class="p5-count">{safeCountText(passing, sources.length)}</p> : null}

      {gate === null ? (
        <div class="center p5-wait">
          <Mascot size={80} mood="busy" />
        </div>
      ) : sources.length === 0 ? (
        <EmptyState
          compact
          title={T('No sources yet')}
          text={T(
            'Add the folders, disks or exports you want to retire, then build your library. Each one gets its own checklist here.',
          )}
        />
      ) : (
        <ul class="p5-gates">
          {sources.map((s) => (
            <SourceCard key={s.source_id} source={s} burst={bursts[s.source_id] ?? 0} reveal={reveal} />
          ))}
        </ul>
      )}

      <section class="card p5-verify">
        <div class="p5-row">
          <h2 class="p5-h2 grow">
            <Icon name="shield" />
            {T('Read the library back')}
          </h2>
          <button type="button" class="btn soft" disabled={verifying} onClick={() => void verify()}>
            {verifying ? T('Checking…') : T('Run verify')}
          </button>
        </div>
        {verified ? (
          <p class={verified.passed ? 'p5-verified ok' : 'p5-verified bad'}>
            <Icon name={verified.passed ? 'check' : 'warning'} size={16} />
            {verified.text}
          </p>
        ) : (
          <p class="muted">{T('Reads every file in the new library back and checks it against your sources.')}</p>
        )}
      </section>

      <section class="card p5-backup">
        <h2 class="p5-h2">
          <Icon name="externalDrive" />
          {T('Your second copy')}
        </h2>
        <p class="muted">
          {T(
            "A copy of the new library on another disk or a NAS. Each file is read back after it's copied. Nothing in the backup folder is ever replaced.",
          )}
        </p>
        <div class="p5-target">
          <button type="button" class="btn soft" disabled={running || starting} onClick={() => void choose()}>
            <Icon name="folder" size={18} />
            {target ? T('Choose another folder') : T('Choose backup folder')}
          </button>
          {target ? (
            <div class={target.ok ? 'p5-target-msg ok' : 'p5-target-msg bad'} role="status">
              <Icon name={target.ok ? 'check' : 'warning'} size={16} />
              <div>
                <b class="mono">{target.folder}</b>
                <span>{target.ok ? T('Good spot for your second copy.') : refusalSentence(target.refused)}</span>
              </div>
            </div>
          ) : null}
        </div>
        {target?.ok && !running ? (
          <div class="actions">
            <button type="button" class="btn primary" disabled={starting} onClick={() => void start('create')}>
              {T('Make my second copy')}
            </button>
            <button type="button" class="btn ghost" disabled={starting} onClick={() => void start('verify')}>
              {T('Check my existing backup')}
            </button>
          </div>
        ) : null}
        {progress ? <BackupProgress progress={progress} cancel={cancel} /> : null}
        {error ? <ErrorNote small error={error} /> : null}
        {!records.length && !progress ? (
          <p class="muted">
            {T("No second copy yet. Choose a folder on another disk or a NAS, and I'll make one and check it.")}
          </p>
        ) : null}
        {records.length ? (
          <div class="p5-records">
            <h3>{T('Earlier runs')}</h3>
            <ul>
              {records.slice(0, RECORDS_SHOWN).map((r) => (
                <RecordRow key={r.id} record={r} />
              ))}
            </ul>
          </div>
        ) : null}
      </section>

      <div class="actions">
        <button type="button" class="btn ghost" onClick={close}>
          {T('Back')}
        </button>
      </div>
      <Toast message={toast} />
    </div>
  );
}
