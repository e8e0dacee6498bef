// "Dates": what the dates repaired, camera clocks to fix, date suggestions to
// confirm and undated folders the person can date. Every change lands in the
// new copies only.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Mascot, type Mood } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import type { ClockOffset, DateSuggestion, DatesSummary, FolderCount } from '../../bridge/types';
import { ErrorNote } from '../../components/ErrorNote';
import { Thumb } from '../../components/Thumb';
import { Icon, type IconName } from '../../icons/Icon';
import { formatCount, formatMonthYear, monthShort } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { D, T } from '../../lib/texts';
import {
  cleanYear,
  clockNote,
  clockTitle,
  orderClocks,
  pendingSuggestions,
  suggestionNote,
  suggestionTitle,
  undatedName,
  undatedRows,
  undatedToOffer,
  validYear,
} from './dates';
import type { Outcome } from './panels';

export interface DateActions {
  decideClock(bodyKey: string, accept: boolean): Promise<boolean>;
  decideSuggestion(id: string, accept: boolean): Promise<boolean>;
  dateFolder(folder: string, year: number, month: number | null): Promise<Outcome>;
}

interface DatesCardProps extends DateActions {
  summary: DatesSummary | null;
  undated: readonly FolderCount[];
  datesError: string | null;
}

type Celebration = 'cheer' | 'perk' | null;

export function DatesCard({ summary, undated, datesError, decideClock, decideSuggestion, dateFolder }: DatesCardProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [mood, setMood] = useState<Mood>('happy');
  const [bursts, setBursts] = useState(0);
  const timer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(timer.current), []);
  const celebrate = (how: Celebration) => {
    if (!how) return;
    setMood(how);
    setBursts((n) => n + 1);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setMood('happy'), 1400);
  };

  const actions: DateActions = {
    decideClock: async (key, accept) => {
      const ok = await decideClock(key, accept);
      if (ok) celebrate(accept ? 'cheer' : null);
      return ok;
    },
    decideSuggestion: async (id, accept) => {
      const ok = await decideSuggestion(id, accept);
      if (ok) celebrate(accept ? 'perk' : null);
      return ok;
    },
    dateFolder: async (folder, year, month) => {
      const outcome = await dateFolder(folder, year, month);
      if (outcome.ok) celebrate('perk');
      return outcome;
    },
  };

  return (
    <section class="card dates" id="dates" aria-label={T('Dates')}>
      <div class="copies-head org-head">
        <span class="head-marm">
          <Mascot size={46} mood={summary ? mood : 'busy'} />
          <Sparks key={bursts} n={reduced || bursts === 0 ? 0 : 12} x={50} y={30} />
        </span>
        <div>
          <h3>{T('Dates')}</h3>
          <p class="muted small">{T('Repaired in the new copies only. Your originals keep their dates.')}</p>
        </div>
      </div>
      {summary ? (
        <DatesBody summary={summary} undated={undated} datesError={datesError} actions={actions} />
      ) : datesError !== null ? (
        <ErrorNote error={datesError} small />
      ) : (
        <p class="muted">{T('Checking dates\u2026')}</p>
      )}
    </section>
  );
}

function Fact({ icon, n, one, many }: { icon: IconName; n: number; one: string; many: string }) {
  return (
    <div class={n === 0 ? 'fact none' : 'fact'}>
      <span class="fact-ic">
        <Icon name={icon} size={16} />
      </span>
      <b class="num">{formatCount(n)}</b>
      <span>{n === 1 ? one : many}</span>
    </div>
  );
}

function DatesBody({ summary, undated, datesError, actions }: { summary: DatesSummary; undated: readonly FolderCount[]; datesError: string | null; actions: DateActions }) {
  const clocks = orderClocks(summary.clock_offsets);
  const proposed = clocks.filter((c) => c.status === 'proposed').length;
  const pending = pendingSuggestions(summary.suggestions);
  const offered = undatedRows(undatedToOffer(undated, summary.suggestions));
  const g = summary.timezones_from_gps;
  return (
    <>
      <div class="facts">
        <Fact icon="calendar" n={summary.takeout_dates_repaired} one={T('date repaired from Takeout')} many={T('dates repaired from Takeout')} />
        <Fact
          icon="pin"
          n={summary.timezones_fixed}
          one={g > 0 ? T('time zone fixed ({g} from GPS)', { g: formatCount(g) }) : T('time zone fixed')}
          many={g > 0 ? T('time zones fixed ({g} from GPS)', { g: formatCount(g) }) : T('time zones fixed')}
        />
        {summary.scans_dated > 0 ? (
          <Fact icon="folder" n={summary.scans_dated} one={T('scan dated from its folder')} many={T('scans dated from their folders')} />
        ) : null}
        <Fact icon="warning" n={summary.undated} one={T('photo still undated')} many={T('photos still undated')} />
      </div>
      {datesError !== null ? <ErrorNote error={datesError} small /> : null}
      {clocks.length ? (
        <div class="dates-sec">
          <h4>
            {T('Camera clocks')}
            {proposed ? <span class="pass-n">{formatCount(proposed)}</span> : null}
          </h4>
          <div class="clocks">
            {clocks.map((c) => (
              <ClockRow key={c.body_key} clock={c} decide={actions.decideClock} />
            ))}
          </div>
        </div>
      ) : null}
      {pending.length ? (
        <div class="dates-sec">
          <h4>
            {T('Dates to confirm')}
            <span class="pass-n">{formatCount(pending.length)}</span>
          </h4>
          <div class="clocks">
            {pending.map((s) => (
              <SuggestionRow key={s.id} suggestion={s} decide={actions.decideSuggestion} />
            ))}
          </div>
        </div>
      ) : null}
      {offered.rows.length ? (
        <div class="dates-sec">
          <h4>{T('Undated folders')}</h4>
          <p class="muted small">{T('Know roughly when these were taken? A year is enough; they move out of _NoDate into that year.')}</p>
          <div class="clocks">
            {offered.rows.map((f) => (
              <FolderRow key={f.folder} folder={f} dateFolder={actions.dateFolder} />
            ))}
          </div>
          {offered.more ? <p class="muted small">{offered.more}</p> : null}
        </div>
      ) : null}
    </>
  );
}

function ClockRow({ clock, decide }: { clock: ClockOffset; decide(key: string, accept: boolean): Promise<boolean> }) {
  const [running, setRunning] = useState(false);
  const run = async (accept: boolean) => {
    setRunning(true);
    await decide(clock.body_key, accept);
    setRunning(false);
  };
  return (
    <div class={`clock ${clock.status}`}>
      <span class="clock-ic">
        <Icon name="camera" size={18} />
      </span>
      <div class="clock-main">
        <b>{clockTitle(clock)}</b>
        <span class="muted small">{clockNote(clock)}</span>
      </div>
      <div class="clock-act">
        {clock.status === 'proposed' ? (
          <>
            <button type="button" class="btn primary small" disabled={running} onClick={() => (play('keep'), void run(true))}>
              <Icon name="check" size={14} />
              {T('Fix it')}
            </button>
            <button type="button" class="btn ghost small" disabled={running} onClick={() => (play('putback'), void run(false))}>
              {T('Skip')}
            </button>
          </>
        ) : (
          <>
            <span class={clock.status === 'accepted' ? 'tag ro' : 'tag'}>{clock.status === 'accepted' ? T('Fixed') : T('Skipped')}</span>
            <button
              type="button"
              class="btn ghost small"
              title={T('Change your mind')}
              aria-label={T('Change your mind')}
              disabled={running}
              onClick={() => (play('tick'), void run(clock.status !== 'accepted'))}
            >
              <Icon name="undo" size={14} />
            </button>
          </>
        )}
      </div>
    </div>
  );
}

function SuggestionRow({ suggestion: s, decide }: { suggestion: DateSuggestion; decide(id: string, accept: boolean): Promise<boolean> }) {
  const [running, setRunning] = useState(false);
  const run = async (accept: boolean) => {
    setRunning(true);
    await decide(s.id, accept);
    setRunning(false);
  };
  return (
    <div class="clock guess proposed">
      {s.file_id !== null ? (
        <span class="guess-pic">
          <Thumb fileId={s.file_id} />
        </span>
      ) : (
        <span class="clock-ic">
          <Icon name="folder" size={18} />
        </span>
      )}
      <div class="clock-main">
        <b>{suggestionTitle(s)}</b>
        <span class="muted small">{suggestionNote(s)}</span>
      </div>
      <div class="clock-act">
        <button type="button" class="btn primary small" disabled={running} onClick={() => (play('keep'), void run(true))}>
          <Icon name="check" size={14} />
          {T('Use it')}
        </button>
        <button type="button" class="btn ghost small" disabled={running} onClick={() => (play('putback'), void run(false))}>
          {T('Not sure')}
        </button>
      </div>
    </div>
  );
}

function FolderRow({ folder, dateFolder }: { folder: FolderCount; dateFolder(folder: string, year: number, month: number | null): Promise<Outcome> }) {
  const [open, setOpen] = useState(false);
  const [year, setYear] = useState('');
  const [month, setMonth] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [dated, setDated] = useState<string | null>(null);
  const { name, place } = undatedName(folder.folder);
  const valid = validYear(year);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (valid === null) {
      setError(T('Type a year like 1998.'));
      play('error');
      return;
    }
    setSaving(true);
    setError(null);
    const outcome = await dateFolder(folder.folder, valid, month);
    if (outcome.ok) {
      setDated(formatMonthYear(valid, month));
      setOpen(false);
      play('found');
    } else {
      setError(outcome.error);
      play('error');
    }
    setSaving(false);
  };

  return (
    <div class={dated ? 'nodate dated' : 'nodate'}>
      <span class="clock-ic">
        <Icon name="folder" size={18} />
      </span>
      <div class="clock-main">
        <b>{name}</b>
        <span class="muted small">
          {place ? `${place} \u00b7 ` : ''}
          {D(folder.files, '{n} photo', '{n} photos', { n: formatCount(folder.files) })}
        </span>
      </div>
      <div class="clock-act">
        {dated ? (
          <span class="tag ro">
            <Icon name="check" size={12} />
            {dated}
          </span>
        ) : open ? (
          <form
            class="date-form"
            onSubmit={(e) => void submit(e)}
            onKeyDown={(e) => {
              if (e.key === 'Escape') {
                e.preventDefault();
                e.stopPropagation();
                setOpen(false);
              }
            }}
          >
            <input
              class={error ? 'year-in bad' : 'year-in'}
              inputMode="numeric"
              placeholder={T('Year')}
              aria-label={T('Year')}
              maxLength={4}
              value={year}
              autoFocus
              onInput={(e) => {
                const el = e.target as HTMLInputElement;
                const clean = cleanYear(el.value);
                el.value = clean;
                setYear(clean);
                setError(null);
              }}
            />
            <select
              aria-label={T('Month (optional)')}
              value={month === null ? '' : String(month)}
              onChange={(e) => {
                const v = (e.target as HTMLSelectElement).value;
                setMonth(v ? Number(v) : null);
              }}
            >
              <option value="">{T('Any month')}</option>
              {Array.from({ length: 12 }, (_, i) => (
                <option key={i} value={String(i + 1)}>
                  {monthShort(i + 1)}
                </option>
              ))}
            </select>
            <button type="submit" class="btn primary small" disabled={saving || valid === null}>
              {T('Date it')}
            </button>
            <button type="button" class="btn ghost small" onClick={() => setOpen(false)}>
              {T('Cancel')}
            </button>
          </form>
        ) : (
          <button
            type="button"
            class="btn soft small"
            onClick={() => {
              play('tick');
              setOpen(true);
            }}
          >
            <Icon name="calendar" size={14} />
            {T('Date this folder')}
          </button>
        )}
      </div>
      {error ? (
        <div class="ev-err" role="alert">
          <Icon name="warning" size={14} />
          {error}
        </div>
      ) : null}
    </div>
  );
}
