// "Smarter folder names": name suggestions for events known only by time or
// place, from the person's own signed-in AI client. The panel switches the
// feature, runs and stops a naming run, follows it, and lets each suggested
// name be used, edited or turned down. Nothing moves until a name is used;
// a used or edited name renames the event folder, so the plan is reloaded.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Mascot } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import type { AiNamesError, AiNamesProgress, AiNamesStatus, NameSuggestion } from '../../bridge/types';
import { ErrorNote } from '../../components/ErrorNote';
import { ProgressRide } from '../../components/ProgressRide';
import { Icon } from '../../icons/Icon';
import { formatCount } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { T } from '../../lib/texts';
import {
  decideFailure,
  errorSentence,
  failureError,
  noteAction,
  panelState,
  pendingSuggestions,
  placeLine,
  plainError,
  progressLine,
  progressPercent,
  runOutcome,
  showsErrorNote,
  stateNote,
  suggestionDay,
  usedCount,
} from './aiNames';
import type { AiNamesHost } from './host';

type Action = 'accept' | 'edit' | 'reject';
/** A decision: null when it landed, else the sentence for the row. */
type Decide = (s: NameSuggestion, action: Action, name: string | null) => Promise<string | null>;

interface AiNamesPanelProps {
  host: AiNamesHost;
  /** Called after a name was used or edited: the folder tree changed. */
  reloadPlan(): void;
}

const TITLE = 'Smarter folder names';

export function AiNamesPanel({ host, reloadPlan }: AiNamesPanelProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [status, setStatus] = useState<AiNamesStatus | null>(null);
  const [running, setRunning] = useState(false);
  const [progress, setProgress] = useState<AiNamesProgress | null>(null);
  const [lastError, setLastError] = useState<AiNamesError | null>(null);
  const [suggestions, setSuggestions] = useState<NameSuggestion[]>([]);
  const [runSummary, setRunSummary] = useState<string | null>(null);
  const [celebrations, setCelebrations] = useState(0);
  // Answers that arrive after the panel went are dropped.
  const live = useRef(true);
  const guard =
    <A extends unknown[]>(set: (...args: A) => void) =>
    (...args: A) => {
      if (live.current) set(...args);
    };

  const loadStatus = async () => {
    try {
      const reply = await host.status();
      guard(() => {
        setStatus(reply);
        setLastError(null);
      })();
    } catch (failure) {
      guard(setLastError)(plainError(failure));
    }
  };
  const loadSuggestions = async () => {
    try {
      guard(setSuggestions)(await host.suggestions());
    } catch {
      // The list stays as it was.
    }
  };

  useEffect(() => {
    live.current = true;
    void loadStatus();
    void loadSuggestions();
    const stop = host.listen({
      progress: guard((p) => {
        setRunning(true);
        setProgress(p);
      }),
      done: guard((result) => {
        setRunning(false);
        setProgress(null);
        const outcome = runOutcome(result);
        if (outcome.stopped) setLastError(outcome.stopped);
        setRunSummary(outcome.summary);
        if (outcome.named > 0) {
          play('ai-done');
          setCelebrations((n) => n + 1);
        }
        void loadSuggestions();
      }),
      error: guard((error) => {
        setRunning(false);
        setProgress(null);
        setLastError(error);
        play('error');
      }),
    });
    return () => {
      live.current = false;
      stop();
    };
  }, [host]);

  const switchTo = async (on: boolean) => {
    play(on ? 'keep' : 'putback');
    setStatus((s) => (s ? { ...s, enabled: on } : s));
    try {
      guard(setStatus)(await host.setEnabled(on));
    } catch (failure) {
      // The switch keeps its new place; the next status load corrects it.
      guard(setLastError)(plainError(failure));
    }
  };

  const run = async () => {
    setLastError(null);
    setRunSummary(null);
    setRunning(true);
    setProgress(null);
    play('whoosh');
    try {
      await host.run();
    } catch (failure) {
      guard(() => {
        setRunning(false);
        setLastError(failureError(failure));
      })();
    }
  };

  const stop = () => {
    host.cancel().catch(() => {});
    play('putback');
  };

  const decide: Decide = async (s, action, name) => {
    try {
      const list = await host.decide(s.event_key, action, name);
      guard(setSuggestions)(list);
      if (action !== 'reject') {
        reloadPlan();
        guard(setCelebrations)((n: number) => n + 1);
      }
      return null;
    } catch (failure) {
      return decideFailure(failure);
    }
  };

  const state = panelState({ status, running, lastError });
  const enabled = status?.enabled ?? false;
  const note = stateNote(state);
  const noteDoes = noteAction(state);
  const pending = pendingSuggestions(suggestions);
  const used = usedCount(suggestions);
  const percent = progressPercent(progress);

  return (
    <div class="ai-wrap">
      <Sparks key={celebrations} n={reduced || celebrations === 0 ? 0 : 12} x={8} y={20} />
      <section class={enabled ? 'ai-card on' : 'ai-card'} id="ai-names" aria-label={T(TITLE)}>
        <div class="ai-head">
          <span class="ai-ic">
            <Icon name="sparkles" size={20} />
          </span>
          <div class="ai-title">
            <b>{T(TITLE)}</b> <span class="tag">{T('Optional')}</span>
            <p class="muted small">{T('For events named only by time or place, like a birthday or a beach day.')}</p>
          </div>
          <button
            type="button"
            role="switch"
            class={enabled ? 'switch on' : 'switch'}
            aria-checked={enabled}
            aria-label={T(TITLE)}
            disabled={running || status === null}
            onClick={() => void switchTo(!enabled)}
          />
        </div>

        <ul class="ai-privacy small">
          <li>
            <Icon name="shield" size={16} />
            {T('Only a small contact sheet of thumbnails from each event is sent, through your own signed-in Claude app.')}
          </li>
          <li>
            <Icon name="lock" size={16} />
            {T('No file names, places or dates go with it. Its tools are turned off.')}
          </li>
          <li>
            <Icon name="check" size={16} />
            {T('Nothing moves until you accept a name.')}
          </li>
        </ul>

        {enabled ? null : <p class="muted small">{T('Off. Your folders get names from old folders, albums, places and time.')}</p>}

        {note ? (
          <div class="ai-note" role="status">
            <Icon name="warning" size={16} />
            <span>{note}</span>
            {noteDoes === 'check' ? (
              <button type="button" class="btn ghost small" onClick={() => void loadStatus()}>
                {T('Check again')}
              </button>
            ) : noteDoes === 'retry' ? (
              <button type="button" class="btn ghost small" onClick={() => void run()}>
                {T('Try again')}
              </button>
            ) : null}
          </div>
        ) : null}

        {lastError && showsErrorNote(lastError) ? <ErrorNote error={errorSentence(lastError)} small /> : null}

        {state === 'ready' ? (
          <div class="actions">
            <button type="button" class="btn primary" onClick={() => void run()}>
              <Icon name="sparkles" size={16} />
              {suggestions.length ? T('Suggest names again') : T('Suggest names')}
            </button>
            {runSummary !== null ? <span class="muted small">{runSummary}</span> : null}
          </div>
        ) : null}

        {state === 'running' ? (
          <div class="ai-run" aria-live="polite">
            <span class="head-marm">
              <Mascot size={40} mood="busy" />
            </span>
            <div class="ai-run-main">
              <ProgressRide percent={percent} label={T('Naming progress')} />
              <span class="muted small">{progressLine(progress)}</span>
            </div>
            <button type="button" class="btn ghost small" onClick={stop}>
              {T('Stop')}
            </button>
          </div>
        ) : null}

        {pending.length ? (
          <div class="dates-sec">
            <h4>
              {T('Suggested names')}
              <span class="pass-n">{formatCount(pending.length)}</span>
              {used ? <span class="muted small">{` \u00b7 ${T('{n} used', { n: formatCount(used) })}`}</span> : null}
            </h4>
            <div class="clocks">
              {pending.map((s) => (
                <SuggestionRow key={s.event_key} suggestion={s} decide={decide} />
              ))}
            </div>
          </div>
        ) : null}
      </section>
    </div>
  );
}

function SuggestionRow({ suggestion: s, decide }: { suggestion: NameSuggestion; decide: Decide }) {
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState(s.name);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (editing) input.current?.focus();
  }, [editing]);

  const day = suggestionDay(s.folder);
  const wanted = typed.trim();

  const run = async (action: Action, name: string | null) => {
    setSaving(true);
    const failed = await decide(s, action, name);
    setSaving(false);
    if (failed !== null) {
      setError(failed);
      play('error');
    } else {
      setError(null);
      setEditing(false);
    }
  };
  const close = () => {
    setEditing(false);
    setTyped(s.name);
    setError(null);
  };
  const save = () => {
    if (!saving && wanted) void run('edit', wanted);
  };

  return (
    <div class={error ? 'ai-sug has-err' : 'ai-sug'}>
      <span class="ai-sug-ic">
        <Icon name="sparkles" size={18} />
      </span>
      <div class="clock-main">
        {editing ? (
          <div class="ev-edit">
            <span class="ev-day mono">{day}</span>
            <input
              ref={input}
              class={error ? 'ev-input bad' : 'ev-input'}
              aria-label={T('Folder name')}
              maxLength={80}
              value={typed}
              onInput={(e) => {
                setTyped((e.target as HTMLInputElement).value);
                setError(null);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  save();
                } else if (e.key === 'Escape') {
                  // The editor's own: the page's keys must not see it.
                  e.preventDefault();
                  e.stopPropagation();
                  close();
                }
              }}
            />
          </div>
        ) : (
          <>
            <span class="ai-sug-name">
              <span class="mono">{day}</span> <b>{s.name}</b>
            </span>
            <span class="muted small">{placeLine(s.place)}</span>
          </>
        )}
        {error ? (
          <div class="ev-err" role="alert">
            <Icon name="warning" size={14} />
            {error}
          </div>
        ) : null}
      </div>
      <div class="clock-act">
        {editing ? (
          <>
            <button type="button" class="btn primary small" disabled={saving || !wanted} onClick={save}>
              <Icon name="check" size={14} />
              {T('Save')}
            </button>
            <button type="button" class="btn ghost small" disabled={saving} onClick={close}>
              {T('Cancel')}
            </button>
          </>
        ) : (
          <>
            <button
              type="button"
              class="btn primary small"
              disabled={saving}
              onClick={() => {
                play('keep');
                void run('accept', null);
              }}
            >
              <Icon name="check" size={14} />
              {T('Use it')}
            </button>
            <button
              type="button"
              class="btn soft small"
              title={T('Edit')}
              aria-label={T('Edit')}
              disabled={saving}
              onClick={() => {
                play('tick');
                setEditing(true);
              }}
            >
              <Icon name="pencil" size={14} />
            </button>
            <button
              type="button"
              class="btn ghost small"
              title={T('No thanks')}
              aria-label={T('No thanks')}
              disabled={saving}
              onClick={() => {
                play('putback');
                void run('reject', null);
              }}
            >
              <Icon name="close" size={14} />
            </button>
          </>
        )}
      </div>
    </div>
  );
}
