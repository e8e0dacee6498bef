// Two copies of one group side by side in the large size, with flicker,
// zoom and the card's decisions.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { Decision, ReviewGroup, ReviewMember } from '../../bridge/types';
import { Thumb } from '../../components/Thumb';
import { Icon } from '../../icons/Icon';
import { extensionLabel } from '../../lib/formats';
import { T } from '../../lib/texts';
import { memberChips } from './chips';
import { ChipRow } from './GroupCard';

interface CompareProps {
  group: ReviewGroup;
  decision: Decision | null;
  start?: number;
  reduced: boolean;
  close(): void;
  keepInstead(groupId: number, file: number): void;
  toggle(groupId: number, file: number): void;
}

type Role = 'keep' | 'saved' | 'aside';
const ROLE_LABEL: Record<Role, string> = { keep: 'Keep', saved: 'Saved too', aside: 'Set aside' };
export const FLICKER_MS = 650;
const ZOOM = 2.5;

/** The member shown beside the keeper when the view opens. */
export function firstShown(g: ReviewGroup, keeper: number | null, start?: number): number | undefined {
  const others = g.members.filter((m) => m.file_id !== keeper);
  if (start !== undefined && start !== keeper && g.members.some((m) => m.file_id === start)) return start;
  return others[0]?.file_id ?? keeper ?? g.members[0]?.file_id;
}

export function CompareView({ group: g, decision, start, reduced, close, keepInstead, toggle }: CompareProps) {
  const keeper = decision ? decision.keeper_file_id : g.keeper_file_id;
  const saved = decision ? decision.saved_file_ids : [];
  const hasKeeper = g.keeper_file_id !== null;
  const others = g.members.filter((m) => m.file_id !== keeper);
  const [shown, setShown] = useState(() => firstShown(g, keeper, start));
  const [flicker, setFlicker] = useState(false);
  const [phase, setPhase] = useState<'shown' | 'keeper'>('keeper');
  const [zoom, setZoom] = useState<{ x: number; y: number } | null>(null);
  const dialog = useRef<HTMLDivElement>(null);

  const shownMember = g.members.find((m) => m.file_id === shown) ?? g.members[0];
  const keeperMember = g.members.find((m) => m.file_id === keeper) ?? null;
  const role = (id: number): Role => (id === keeper ? 'keep' : saved.includes(id) ? 'saved' : 'aside');
  const shownRole = role(shownMember.file_id);
  const isKeeper = shownRole === 'keep';

  const step = (by: number) => {
    if (!others.length) return;
    const at = others.findIndex((m) => m.file_id === shown);
    setShown(others[(at + by + others.length) % others.length].file_id);
  };
  const save = () => {
    if (!isKeeper) toggle(g.id, shownMember.file_id);
  };
  const keep = () => {
    if (isKeeper || !hasKeeper) return;
    const former = keeper;
    keepInstead(g.id, shownMember.file_id);
    if (former !== null) setShown(former);
  };
  const toggleFlicker = () => {
    setFlicker((f) => !f);
    setPhase('keeper');
  };

  useEffect(() => {
    dialog.current?.focus();
  }, []);

  useEffect(() => {
    if (!flicker || reduced) return;
    const timer = setInterval(() => setPhase((p) => (p === 'keeper' ? 'shown' : 'keeper')), FLICKER_MS);
    return () => clearInterval(timer);
  }, [flicker, reduced]);

  // Captured before the screen's own handler: while open, no key reaches the feed.
  const latest = useRef({ close, step, save, keep, toggleFlicker, flicker, reduced });
  latest.current = { close, step, save, keep, toggleFlicker, flicker, reduced };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const a = latest.current;
      e.stopImmediatePropagation();
      if (e.ctrlKey || e.altKey || e.metaKey) return;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const handlers: Record<string, () => void> = {
        Escape: a.close,
        ' ': a.close,
        f: () => (a.flicker && a.reduced ? setPhase((p) => (p === 'keeper' ? 'shown' : 'keeper')) : a.toggleFlicker()),
        ArrowRight: () => a.step(1),
        ArrowLeft: () => a.step(-1),
        s: a.save,
        k: a.keep,
      };
      const h = handlers[key];
      if (!h) return;
      e.preventDefault();
      h();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, []);

  const pane = (m: ReviewMember, r: Role) => (
    <div class={`cmp-pane ${r}`} key={`${m.file_id}-${r}`}>
      <div
        class={`cmp-pic ${r}${zoom ? ' zoomed' : ''}`}
        onClick={(e) => {
          e.stopPropagation();
          if (zoom) return setZoom(null);
          const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
          setZoom({ x: ((e.clientX - box.left) / Math.max(1, box.width)) * 100, y: ((e.clientY - box.top) / Math.max(1, box.height)) * 100 });
        }}
        onPointerMove={(e) => {
          if (!zoom) return;
          const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
          setZoom({ x: ((e.clientX - box.left) / Math.max(1, box.width)) * 100, y: ((e.clientY - box.top) / Math.max(1, box.height)) * 100 });
        }}
      >
        <div class="cmp-zoom" style={zoom ? { transform: `scale(${ZOOM})`, transformOrigin: `${zoom.x}% ${zoom.y}%` } : undefined}>
          <Thumb fileId={m.file_id} large extension={extensionLabel(m.path)} />
        </div>
      </div>
      <b class={`cmp-label ${r}`}>{T(ROLE_LABEL[r])}</b>
      <ChipRow chips={memberChips(m, keeperMember)} icons={false} />
      <div class="cmp-path mono" title={m.path}>
        {m.path}
      </div>
    </div>
  );

  let body;
  if (!hasKeeper || !keeperMember) body = pane(shownMember, shownRole);
  else if (flicker)
    body = phase === 'keeper' || isKeeper ? pane(keeperMember, 'keep') : pane(shownMember, shownRole);
  else body = [pane(keeperMember, 'keep'), isKeeper ? null : pane(shownMember, shownRole)];

  return (
    <div class="cmp-backdrop" onPointerDown={(e) => e.target === e.currentTarget && close()}>
      <div class="cmp" role="dialog" aria-modal="true" aria-label={T('Compare photos')} tabIndex={-1} ref={dialog}>
        <div class="cmp-head">
          <b>{T('Compare')}</b>
          <small class="muted">{T('Click to zoom · F flicker · ← → next copy · S save · K keep this one')}</small>
          <span class="grow" />
          <button type="button" class="btn soft small" aria-pressed={flicker} onClick={toggleFlicker}>
            {T('Flicker')}
          </button>
          <button type="button" class="btn soft small" aria-pressed={!!zoom} onClick={() => setZoom(zoom ? null : { x: 50, y: 50 })}>
            <Icon name="zoomIn" size={16} />
            {zoom ? T('Fit') : T('Zoom')}
          </button>
          <button type="button" class="icon-btn" aria-label={T('Close')} title={T('Close')} onClick={close}>
            <Icon name="close" size={18} />
          </button>
        </div>
        <div
          class={`cmp-body${flicker ? ' flick' : ''}`}
          onClick={() => flicker && reduced && setPhase((p) => (p === 'keeper' ? 'shown' : 'keeper'))}
        >
          {body}
        </div>
        <div class="cmp-foot">
          <div class="cmp-strip">
            {others.map((m) => (
              <button
                key={m.file_id}
                type="button"
                class={`cmp-mini${m.file_id === shown ? ' on' : ''}${saved.includes(m.file_id) ? ' saved' : ' aside'}`}
                aria-label={m.path}
                title={m.path}
                onClick={() => setShown(m.file_id)}
              >
                <Thumb fileId={m.file_id} extension={extensionLabel(m.path)} />
              </button>
            ))}
          </div>
          <span class="grow" />
          {isKeeper ? (
            <span class="muted">{T('Only one copy here.')}</span>
          ) : (
            <>
              <button type="button" class="btn soft" onClick={save}>
                {shownRole === 'saved' ? T('Set it aside again') : T('Save this one too')}
              </button>
              {hasKeeper ? (
                <button type="button" class="btn primary" onClick={keep}>
                  {T('Keep this one instead')}
                </button>
              ) : null}
            </>
          )}
        </div>
      </div>
    </div>
  );
}
