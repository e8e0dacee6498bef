// "How your library is organized": the folder tree of the new library, the
// layout switch, renaming of event folders and the albums that are kept.
import type { ComponentChildren } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Mascot, type Mood } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import type { OrganizePlan, PlanEvent } from '../../bridge/types';
import { ErrorNote } from '../../components/ErrorNote';
import { Thumb } from '../../components/Thumb';
import { Icon, type IconName } from '../../icons/Icon';
import { formatCount, formatDateRange } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { D, T } from '../../lib/texts';
import type { Outcome } from './panels';
import { buildFolderTree, foldableIds, initiallyOpen, isEventLayout, sourceTag, type SourceTag, type TreeNode } from './tree';

interface FoldersCardProps {
  plan: OrganizePlan | null;
  planError: string | null;
  busy: boolean;
  setLayout(layout: 'month' | 'events'): void;
  rename(event: PlanEvent, name: string): Promise<Outcome>;
  /** The AI folder-name panel's place, at the card's end. */
  children?: ComponentChildren;
}

const TAGS: Record<SourceTag, [string, IconName]> = {
  yours: ['Your name', 'pencil'],
  folder: ['From folder', 'folder'],
  album: ['From album', 'album'],
  place: ['From place', 'pin'],
  cluster: ['From time', 'clock'],
};

const KIND_ICON: Record<string, IconName> = { year: 'calendar', collections: 'album', nodate: 'warning' };

export function FoldersCard({ plan, planError, busy, setLayout, rename, children }: FoldersCardProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [mood, setMood] = useState<Mood>('happy');
  const [bursts, setBursts] = useState(0);
  const moodTimer = useRef<ReturnType<typeof setTimeout>>();
  useEffect(() => () => clearTimeout(moodTimer.current), []);

  // One function for the card's life, so a redraw does not draw every row again.
  const renameNow = useRef(rename);
  renameNow.current = rename;
  const renamed = useCallback(async (event: PlanEvent, name: string) => {
    const outcome = await renameNow.current(event, name);
    if (outcome.ok) {
      setMood('perk');
      setBursts((n) => n + 1);
      clearTimeout(moodTimer.current);
      moodTimer.current = setTimeout(() => setMood('happy'), 1200);
    }
    return outcome;
  }, []);

  return (
    <section class="card organize" id="organize" aria-label={T('How your library is organized')}>
      <div class="copies-head org-head">
        <span class="head-marm">
          <Mascot size={46} mood={plan ? mood : 'busy'} />
          <Sparks key={bursts} n={reduced || bursts === 0 ? 0 : 10} x={50} y={30} />
        </span>
        <div>
          <h3>{T('How your library is organized')}</h3>
          {plan ? (
            <p class="muted small">{D(plan.files, '{n} file in your new library', '{n} files in your new library', { n: formatCount(plan.files) })}</p>
          ) : null}
        </div>
      </div>
      {planError !== null ? <ErrorNote error={planError} small /> : null}
      {plan ? (
        <OrganizeView plan={plan} busy={busy} setLayout={setLayout} rename={renamed} />
      ) : planError === null ? (
        <p class="muted">{T('Sorting your photos into folders\u2026')}</p>
      ) : null}
      {children}
    </section>
  );
}

function OrganizeView({
  plan,
  busy,
  setLayout,
  rename,
}: {
  plan: OrganizePlan;
  busy: boolean;
  setLayout(layout: 'month' | 'events'): void;
  rename(event: PlanEvent, name: string): Promise<Outcome>;
}) {
  const events = isEventLayout(plan);
  const tree = useMemo(() => buildFolderTree(plan), [plan]);
  const foldable = useMemo(() => foldableIds(tree), [tree]);
  // The latest year opens at first; later plans keep what the person opened.
  const [shown, setOpen] = useState<ReadonlySet<string>>(() => initiallyOpen(tree));
  const allOpen = foldable.length > 0 && foldable.every((id) => shown.has(id));
  const toggle = useCallback((id: string) => {
    play('tick');
    setOpen((was) => {
      const next = new Set(was);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });
  }, []);
  const named = plan.events.filter((e) => e.folder).length;

  return (
    <div class="org">
      <div class="org-bar">
        <div class="seg" role="radiogroup" aria-label={T('Folder layout')}>
          <button
            type="button"
            role="radio"
            aria-checked={events}
            class={events ? 'on' : ''}
            disabled={busy}
            onClick={() => !events && setLayout('events')}
          >
            {T('Events')}
            <small>YYYY-MM-DD Event</small>
          </button>
          <button
            type="button"
            role="radio"
            aria-checked={!events}
            class={events ? '' : 'on'}
            disabled={busy}
            onClick={() => events && setLayout('month')}
          >
            {T('Months')}
            <small>YYYY-MM</small>
          </button>
        </div>
        <span class="grow" />
        <button
          type="button"
          class="btn ghost small"
          disabled={!foldable.length}
          onClick={() => {
            play('tick');
            setOpen(new Set(allOpen ? [] : foldable));
          }}
        >
          {allOpen ? T('Collapse all') : T('Expand all')}
        </button>
      </div>
      <p class="org-sum muted small">
        {events
          ? D(
              named,
              '{n} event folder, named from your old folders, albums, places and time. Click a name to change it.',
              '{n} event folders, named from your old folders, albums, places and time. Click a name to change it.',
              { n: formatCount(named) },
            )
          : T('Every photo goes into a folder per month. Switch to events for named folders.')}
      </p>
      {tree.length ? (
        <ul class="tree-ul root" aria-label={T('Library folders')}>
          {tree.map((n) => (
            <Node key={n.id} node={n} depth={0} open={shown} toggle={toggle} rename={rename} />
          ))}
        </ul>
      ) : (
        <p class="muted">{T('No folders yet. They show up here once your photos are compared.')}</p>
      )}
      {plan.albums.length ? (
        <div class="org-albums">
          <Icon name="album" size={16} />
          <span class="muted small">{T('Kept as albums (their photos sit in their dates):')}</span>
          {plan.albums.map((a) => (
            <span key={`${a.name}\u0000${a.kind ?? ''}`} class="album-chip">
              {a.name} <b>{formatCount(a.files)}</b>
            </span>
          ))}
        </div>
      ) : null}
    </div>
  );
}

interface NodeProps {
  node: TreeNode;
  depth: number;
  open: ReadonlySet<string>;
  toggle(id: string): void;
  rename(event: PlanEvent, name: string): Promise<Outcome>;
}

function NodeView({ node, depth, open, toggle, rename }: NodeProps) {
  if (node.kind === 'event' && node.event)
    return (
      <li class="tree-li k-event">
        <EventRow event={node.event} label={node.label} rename={rename} />
      </li>
    );
  const has = node.children.length > 0;
  const isOpen = has && open.has(node.id);
  return (
    <li class={`tree-li k-${node.kind}`}>
      <button
        type="button"
        class="tree-row"
        style={{ paddingLeft: `${8 + depth * 18}px` }}
        disabled={!has}
        aria-expanded={has ? isOpen : undefined}
        onClick={() => toggle(node.id)}
      >
        {has ? <Icon name="chevron" size={14} class={isOpen ? 'chev open' : 'chev'} /> : <span class="chev-pad" />}
        <Icon name={KIND_ICON[node.kind] ?? 'folder'} size={16} class="tree-ic" />
        <span class="tree-label">{node.label}</span>
        {node.kind === 'year' ? (
          <span class="muted small">{D(node.children.length, '{n} folder', '{n} folders', { n: formatCount(node.children.length) })}</span>
        ) : null}
        <span class="grow" />
        <span class="tree-count">{formatCount(node.files)}</span>
      </button>
      {isOpen ? (
        <ul class="tree-ul">
          {node.children.map((c) => (
            <Node key={c.id} node={c} depth={depth + 1} open={open} toggle={toggle} rename={rename} />
          ))}
        </ul>
      ) : null}
    </li>
  );
}

// A large plan holds thousands of rows: a row draws again only when its own inputs change.
const Node = memo(
  NodeView,
  (a, b) => a.node === b.node && a.depth === b.depth && a.rename === b.rename && a.toggle === b.toggle && sameOpen(a.node, a.open, b.open),
);
/** Whether the node and every folder inside it are open or closed alike in both sets. */
function sameOpen(node: TreeNode, a: ReadonlySet<string>, b: ReadonlySet<string>): boolean {
  if (a === b || !node.children.length) return true;
  if (a.has(node.id) !== b.has(node.id)) return false;
  return node.children.every((c) => sameOpen(c, a, b));
}

function EventRow({ event, label, rename }: { event: PlanEvent; label: string; rename(event: PlanEvent, name: string): Promise<Outcome> }) {
  const inMonth = event.folder === null;
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState(event.name);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(0);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (!editing) setTyped(event.name);
  }, [event.name, editing]);
  useEffect(() => {
    if (editing) input.current?.select();
  }, [editing]);

  const open = () => {
    play('tick');
    setEditing(true);
  };
  const cancel = () => {
    setEditing(false);
    setError(null);
    setTyped(event.name);
    play('putback');
  };
  const save = async () => {
    if (saving) return;
    setSaving(true);
    const outcome = await rename(event, typed);
    setSaving(false);
    if (outcome.ok) {
      setEditing(false);
      setError(null);
      setSaved((n) => n + 1);
      play('keep');
    } else {
      setError(outcome.error);
      play('error');
      setTimeout(() => input.current?.focus());
    }
  };

  const tag = TAGS[sourceTag(event)];
  const kind = sourceTag(event);
  const title = inMonth ? event.name : label;
  return (
    <div class={`ev-row${inMonth ? ' in-month' : ''}${error ? ' has-err' : ''}`}>
      <Icon name={inMonth ? 'layers' : 'folder'} size={18} class="ev-ic" />
      <div class="ev-main">
        {editing ? (
          <div class="ev-edit">
            {inMonth ? null : <span class="ev-day">{label.slice(0, 10)}</span>}
            <input
              ref={input}
              class={error ? 'ev-input bad' : 'ev-input'}
              aria-label={T('Folder name')}
              maxLength={80}
              disabled={saving}
              value={typed}
              onInput={(e) => {
                setTyped((e.target as HTMLInputElement).value);
                setError(null);
              }}
              onKeyDown={(e) => {
                if (e.key === 'Enter') {
                  e.preventDefault();
                  void save();
                } else if (e.key === 'Escape') {
                  e.preventDefault();
                  e.stopPropagation();
                  cancel();
                }
              }}
              onBlur={() => {
                if (!error && !saving && typed.trim() === event.name) {
                  setEditing(false);
                  setTyped(event.name);
                }
              }}
            />
            <span class="ev-hint muted small">
              <kbd>{'\u21b5'}</kbd> {T('save')} {'\u00b7'} <kbd>Esc</kbd> {T('cancel')}
            </span>
          </div>
        ) : (
          <div class="ev-name">
            <button type="button" class="ev-title" title={T('Rename')} onClick={open}>
              <span key={saved} class={saved ? 'ev-saved' : undefined}>
                {title}
              </span>
              <Icon name="pencil" size={13} class="ev-pen" />
            </button>
            {saved ? <Icon key={saved} name="check" size={16} class="ev-ok" /> : null}
          </div>
        )}
        {error ? (
          <div class="ev-err" role="alert">
            <Icon name="warning" size={14} />
            {error}
          </div>
        ) : null}
        <div class="ev-meta muted small">
          <span>{formatDateRange(event.start, event.end)}</span>
          {event.place ? (
            <span>
              <Icon name="pin" size={12} />
              {event.place}
            </span>
          ) : null}
          <span class={`tag src-${kind}`}>
            <Icon name={tag[1]} size={11} />
            {T(tag[0])}
          </span>
          {inMonth ? <span>{T('stays in this month until named')}</span> : null}
        </div>
      </div>
      <div class="ev-thumbs" aria-hidden="true">
        {event.samples.slice(0, 5).map((id) => (
          <span key={id} class="ev-thumb">
            <Thumb fileId={id} />
          </span>
        ))}
      </div>
      <span class="ev-count">{D(event.files, '{n} photo', '{n} photos', { n: formatCount(event.files) })}</span>
    </div>
  );
}
