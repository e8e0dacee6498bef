// One group in the feed: why the keeper was chosen, its photos with their
// facts, and the buttons and the flick that decide it.
import { memo } from 'preact/compat';
import { useRef } from 'preact/hooks';
import type { Decision, ReviewGroup } from '../../bridge/types';
import { Thumb } from '../../components/Thumb';
import { Icon } from '../../icons/Icon';
import { extensionLabel, formatCount, formatSize } from '../../lib/formats';
import { T } from '../../lib/texts';
import { type Chip, keeperSentence, memberChips, riskLabel } from './chips';

/** The screen's actions; one object for the whole visit so cards redraw only on their own inputs. */
export interface CardActions {
  focus(index: number, member?: number): void;
  approve(groupId: number): void;
  keepInstead(groupId: number, file: number): void;
  toggle(groupId: number, file: number): void;
  keepAll(groupId: number): void;
  compare(groupId: number, file?: number): void;
  pileRect(): DOMRect | null;
  reduced(): boolean;
}

export type CardState = 'undecided' | 'changed' | 'approved';

export function cardState(g: ReviewGroup, d: Decision | null | undefined): CardState {
  if (!d) return 'undecided';
  return d.keeper_file_id !== g.keeper_file_id || d.saved_file_ids.length > 0 ? 'changed' : 'approved';
}

export type TileState = 'keep' | 'saved' | 'aside';

export function tileStates(g: ReviewGroup, d: Decision | null | undefined): { keeper: number | null; saved: number[]; tiles: TileState[] } {
  const keeper = d ? d.keeper_file_id : g.keeper_file_id;
  const saved = d ? d.saved_file_ids : [];
  const tiles = g.members.map((m): TileState => (m.file_id === keeper ? 'keep' : saved.includes(m.file_id) ? 'saved' : 'aside'));
  return { keeper, saved, tiles };
}

export function ChipRow({ chips, icons = true }: { chips: Chip[]; icons?: boolean }) {
  return (
    <div class="tile-meta">
      {chips.map((c) => (
        <span
          key={c.key}
          class={`chip${c.badge ? ' badge' : ''}${c.warn ? ' warn' : ''}${c.diff ? ' diff' : ''}`}
          title={c.tip}
        >
          {icons && (c.icon || c.warn) ? <Icon name={c.icon ?? 'warning'} size={12} /> : null}
          {c.label}
        </span>
      ))}
    </div>
  );
}

interface CardProps {
  group: ReviewGroup;
  index: number;
  decision: Decision | null;
  focused: boolean;
  mfocus: number;
  anim: string;
  actions: CardActions;
}

const DRAG_START = 6;
const DRAG_DECIDE = 90;
const FLICK_SPEED = 0.55;
const FLICK_MIN = 30;
const NO_DRAG = 'button, a, input, select, textarea, label, summary, .tile';

interface Sample {
  along: number;
  t: number;
}

function GroupCardView({ group: g, index, decision, focused, mfocus, anim, actions }: CardProps) {
  const el = useRef<HTMLElement>(null);
  const drag = useRef<{ id: number; x: number; y: number; u: { x: number; y: number } | null; samples: Sample[]; frame: number } | null>(null);
  const state = cardState(g, decision);
  const { keeper, saved, tiles } = tileStates(g, decision);
  const hasKeeper = g.keeper_file_id !== null;
  const keeperMember = g.members.find((m) => m.file_id === keeper) ?? null;
  const aside = g.members.filter((_, i) => tiles[i] === 'aside');
  const asideBytes = aside.reduce((s, m) => s + m.size, 0);
  const canKeepAll = aside.length > 0;
  const check = !(keeper === null && g.keeper_file_id === null && saved.length === 0);

  const onPointerDown = (e: PointerEvent) => {
    if (!focused) actions.focus(index);
    if (state !== 'undecided' || e.button !== 0 || drag.current) return;
    if ((e.target as Element).closest?.(NO_DRAG)) return;
    drag.current = { id: e.pointerId, x: e.clientX, y: e.clientY, u: null, samples: [{ along: 0, t: e.timeStamp }], frame: 0 };
  };

  const towardPile = () => {
    const card = el.current!.getBoundingClientRect();
    const pile = actions.pileRect();
    if (!pile) return { x: 1, y: 0 };
    const dx = pile.left + pile.width / 2 - (card.left + card.width / 2);
    const dy = pile.top + pile.height / 2 - (card.top + card.height / 2);
    const len = Math.hypot(dx, dy);
    return len < 1 ? { x: 1, y: 0 } : { x: dx / len, y: dy / len };
  };

  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    if (!d || e.pointerId !== d.id || !el.current) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (!d.u) {
      if (Math.hypot(dx, dy) < DRAG_START) return;
      d.u = towardPile();
      try {
        el.current.setPointerCapture(e.pointerId);
      } catch {
        // A pointer the browser no longer tracks: follow it without capture.
      }
      el.current.classList.add('dragging');
    }
    const along = dx * d.u.x + dy * d.u.y;
    d.samples = [...d.samples, { along, t: e.timeStamp }].slice(-5);
    if (d.frame) return;
    d.frame = requestAnimationFrame(() => {
      d.frame = 0;
      const card = el.current;
      if (!card || drag.current !== d) return;
      card.classList.toggle('drag-ready', along > DRAG_DECIDE);
      card.classList.toggle('drag-keep', canKeepAll && along < -DRAG_DECIDE);
      if (!actions.reduced()) {
        const turn = Math.max(-8, Math.min(8, dx * 0.04));
        card.style.transform = `translate(${dx}px, ${dy}px) rotate(${turn}deg)`;
      }
    });
  };

  const springBack = (card: HTMLElement) => {
    card.classList.remove('flying');
    card.classList.add('spring');
    card.style.transform = '';
    card.style.opacity = '';
    setTimeout(() => card.classList.remove('spring'), 520);
  };

  const endDrag = (e: PointerEvent, cancelled: boolean) => {
    const d = drag.current;
    if (!d || e.pointerId !== d.id) return;
    drag.current = null;
    if (d.frame) cancelAnimationFrame(d.frame);
    const card = el.current;
    if (!d.u || !card) return;
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    const along = dx * d.u.x + dy * d.u.y;
    // The speed comes from the moves alone; a release adds no sample.
    const samples = d.samples;
    const first = samples[0];
    const last = samples[samples.length - 1];
    const speed = (last.along - first.along) / Math.max(1, last.t - first.t);
    let outcome: 'approve' | 'keepAll' | null = null;
    if (!cancelled) {
      if (along > DRAG_DECIDE || (speed > FLICK_SPEED && along > FLICK_MIN)) outcome = 'approve';
      else if (canKeepAll && (along < -DRAG_DECIDE || (speed < -FLICK_SPEED && along < -FLICK_MIN))) outcome = 'keepAll';
    }
    card.classList.remove('dragging', 'drag-ready', 'drag-keep');
    if (!outcome || actions.reduced()) springBack(card);
    else {
      const sign = outcome === 'approve' ? 1 : -1;
      const x = Math.round(dx + sign * 220 * d.u.x);
      const y = Math.round(dy + sign * 220 * d.u.y);
      const turn = Math.max(-14, Math.min(14, x * 0.05));
      card.classList.add('flying');
      card.style.transform = `translate(${x}px, ${y}px) scale(${outcome === 'approve' ? 0.55 : 0.85}) rotate(${turn}deg)`;
      card.style.opacity = '0.15';
      setTimeout(() => springBack(card), 240);
    }
    if (outcome === 'approve') actions.approve(g.id);
    else if (outcome === 'keepAll') actions.keepAll(g.id);
  };

  const classes = ['gcard', state];
  if (focused) classes.push('focused');
  if (anim) classes.push(anim);

  return (
    <article
      ref={el}
      class={classes.join(' ')}
      aria-label={T('Group {n}', { n: index + 1 })}
      data-group={g.id}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={(e) => endDrag(e, false)}
      onPointerCancel={(e) => endDrag(e, true)}
    >
      <header class="gcard-head">
        <span class="gnum">{formatCount(index + 1)}</span>
        <b class="gcard-why">
          {check ? <Icon name="check" size={14} /> : null}
          {keeperSentence(g, keeper, saved)}
        </b>
        {g.risk_reasons.length ? (
          <span class="risks">
            {g.risk_reasons.map((r) => (
              <span key={r} class={`risk ${r}`}>
                {riskLabel(r)}
              </span>
            ))}
          </span>
        ) : null}
        <span class="grow" />
        <button
          type="button"
          class="icon-btn"
          title={T('Compare (Space)')}
          aria-label={T('Compare (Space)')}
          onClick={() => actions.compare(g.id)}
        >
          <Icon name="panes" size={18} />
        </button>
      </header>

      <div class={`tiles n${Math.min(5, g.members.length)}`}>
        {g.members.map((m, i) => {
          const ts = tiles[i];
          const name = m.path;
          const label =
            ts === 'keep'
              ? T('Kept: {name}', { name })
              : ts === 'saved'
                ? T('Saved too: {name}. Click to set it aside again', { name })
                : T('Set aside: {name}. Click to save it too', { name });
          return (
            <div key={m.file_id} class={`tile ${ts}${focused && mfocus === i ? ' mfocus' : ''}`}>
              <button
                type="button"
                class="tile-pic"
                data-file={m.file_id}
                aria-label={label}
                aria-pressed={ts !== 'aside'}
                onClick={() => {
                  actions.focus(index, i);
                  if (m.file_id !== keeper) actions.toggle(g.id, m.file_id);
                }}
                onDblClick={() => actions.compare(g.id, m.file_id)}
              >
                <Thumb fileId={m.file_id} extension={extensionLabel(m.path)} />
                <span class="tile-badge">
                  {ts === 'keep' ? (
                    <>
                      <Icon name="check" size={11} />
                      {T('Keep')}
                    </>
                  ) : ts === 'saved' ? (
                    <>
                      <Icon name="heart" size={11} />
                      {T('Saved')}
                    </>
                  ) : (
                    T('Set aside')
                  )}
                </span>
                {i < 4 ? (
                  <kbd class="tile-key" aria-hidden="true">
                    {i + 1}
                  </kbd>
                ) : null}
              </button>
              <ChipRow chips={memberChips(m, keeperMember)} />
              {hasKeeper && m.file_id !== keeper ? (
                <button
                  type="button"
                  class="tile-pick"
                  onClick={() => {
                    actions.focus(index, i);
                    actions.keepInstead(g.id, m.file_id);
                  }}
                >
                  {T('Keep this one instead')}
                </button>
              ) : null}
            </div>
          );
        })}
      </div>

      <footer class="gcard-foot">
        <small class="gcard-sum">
          {aside.length
            ? T('{n} to Set Aside · {size}', { n: formatCount(aside.length), size: formatSize(asideBytes) })
            : g.members.length === 1
              ? T('Keeping it')
              : T('Keeping all of them')}
        </small>
        <span class="grow" />
        {state !== 'undecided' ? (
          <span class={`gstatus ${state}`}>{state === 'approved' ? T('Looks right') : T('Your changes')}</span>
        ) : null}
        {canKeepAll ? (
          <button type="button" class="btn soft small" onClick={() => actions.keepAll(g.id)}>
            {T('Keep all')}
          </button>
        ) : null}
        {state === 'undecided' ? (
          <button type="button" class="btn primary small approve-btn" onClick={() => actions.approve(g.id)}>
            <Icon name="check" size={14} />
            {T('Looks right')}
            <kbd>↵</kbd>
          </button>
        ) : null}
      </footer>
    </article>
  );
}

/** A group card; drawn again only when its own inputs change. */
export const GroupCard = memo(GroupCardView);
