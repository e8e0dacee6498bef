// "How your library is organized": the folder tree of the new library, the
// layout switch, renaming of event folders and the albums that are kept.
import type { ComponentChildren } from 'preact';
import { memo } from 'preact/compat';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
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
import {
  buildFolderTree,
  foldableIds,
  initiallyOpen,
  isEventLayout,
  rowTops,
  rowWindow,
  sourceTag,
  visibleRows,
  type SourceTag,
  type TreeNode,
  type TreeRow,
} from './tree';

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
  // What was just opened rises into place once; the first rows too.
  const [opening, setOpening] = useState<ReadonlySet<string>>(() => new Set(['', ...initiallyOpen(tree)]));
  const settled = useRef<ReturnType<typeof setTimeout>>();
  const opened = useCallback((ids: Iterable<string>) => {
    setOpening(new Set(ids));
    clearTimeout(settled.current);
    settled.current = setTimeout(() => setOpening(new Set()), 600);
  }, []);
  useEffect(() => {
    opened(['', ...initiallyOpen(tree)]);
    return () => clearTimeout(settled.current);
  }, []);
  const shownNow = useRef(shown);
  shownNow.current = shown;
  const toggle = useCallback((id: string) => {
    play('tick');
    const next = new Set(shownNow.current);
    if (next.has(id)) next.delete(id);
    else {
      next.add(id);
      opened([id]);
    }
    shownNow.current = next;
    setOpen(next);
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
            if (!allOpen) opened(foldable.filter((id) => !shown.has(id)));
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
        <TreeList tree={tree} open={shown} opening={opening} toggle={toggle} rename={rename} />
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

// Rows are drawn only near the view: a plan can hold thousands of folders, and
// drawing every one of them on "Expand all" took seconds. A drawn row's height
// is kept; until a row has been drawn a guess by its kind stands in. Rows stay
// one flat list whose items carry their level and place among their siblings,
// so a screen reader still hears the tree's shape.
const GUESS_EVENT = 56.8;
const GUESS_FOLDER = 32.3;
const SPARE = 12;
const PICTURES_AFTER_MS = 150;

const guessOf = (node: TreeNode) => (node.kind === 'event' ? GUESS_EVENT : GUESS_FOLDER);

interface TreeListProps {
  tree: readonly TreeNode[];
  open: ReadonlySet<string>;
  /** Folders just opened: their rows rise into place; "" for the top level. */
  opening: ReadonlySet<string>;
  toggle(id: string): void;
  rename(event: PlanEvent, name: string): Promise<Outcome>;
}

function TreeList({ tree, open, opening, toggle, rename }: TreeListProps) {
  const rows = useMemo(() => visibleRows(tree, open), [tree, open]);
  const list = useRef<HTMLUListElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const tops = useMemo(() => rowTops(rows.map((r) => heights.current.get(r.node.id) ?? guessOf(r.node))), [rows, measured]);
  // The band of the list in the window, in the list's own coordinates.
  const [band, setBand] = useState<[number, number]>(() => [0, window.innerHeight || 800]);
  const [start, end] = rowWindow(tops, band[0], band[1], SPARE);
  // The row holding the focus stays drawn wherever the view goes, so the
  // keyboard never loses its place.
  const [focused, setFocused] = useState<string | null>(null);

  const latest = useRef({ tops, start, end });
  latest.current = { tops, start, end };
  const follow = useRef(() => {
    const el = list.current;
    if (!el) return;
    const top = -el.getBoundingClientRect().top;
    const bottom = top + (window.innerHeight || 800);
    const now = latest.current;
    const [s, e] = rowWindow(now.tops, top, bottom, SPARE);
    if (s !== now.start || e !== now.end) setBand([top, bottom]);
  });

  useEffect(() => {
    let frame = 0;
    const onMove = () => {
      if (frame) return;
      frame = requestAnimationFrame(() => {
        frame = 0;
        follow.current();
      });
    };
    window.addEventListener('scroll', onMove, { passive: true });
    window.addEventListener('resize', onMove);
    // Cards above the list grow and shrink without any scrolling.
    const resized = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(onMove);
    resized?.observe(document.body);
    const el = list.current;
    const onFocusIn = (e: FocusEvent) => {
      const item = (e.target as Element | null)?.closest?.<HTMLElement>('li[data-id]');
      setFocused(item?.dataset.id ?? null);
    };
    const onFocusOut = (e: FocusEvent) => {
      if (!(e.relatedTarget instanceof Node && el?.contains(e.relatedTarget))) setFocused(null);
    };
    el?.addEventListener('focusin', onFocusIn);
    el?.addEventListener('focusout', onFocusOut);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('scroll', onMove);
      window.removeEventListener('resize', onMove);
      resized?.disconnect();
      el?.removeEventListener('focusin', onFocusIn);
      el?.removeEventListener('focusout', onFocusOut);
    };
  }, []);

  useLayoutEffect(() => {
    let changed = false;
    list.current?.querySelectorAll<HTMLElement>(':scope > li[data-id]').forEach((li) => {
      const h = li.getBoundingClientRect().height;
      const id = li.dataset.id!;
      if (h <= 0) return;
      // A row as tall as its guess draws nothing again; its height still counts from the next drawing on.
      const was = heights.current.get(id) ?? (li.classList.contains('k-event') ? GUESS_EVENT : GUESS_FOLDER);
      heights.current.set(id, h);
      if (Math.abs(was - h) > 0.5) changed = true;
    });
    if (changed) setMeasured((n) => n + 1);
    else follow.current();
  });

  const at = focused === null ? -1 : rows.findIndex((r) => r.node.id === focused);
  const row = (i: number, placed?: number) => (
    <Row
      key={rows[i].node.id}
      row={rows[i]}
      isOpen={open.has(rows[i].node.id)}
      fresh={opening.has(rows[i].parent ?? '')}
      at={placed}
      toggle={toggle}
      rename={rename}
    />
  );
  const drawn: preact.JSX.Element[] = [];
  if (at >= 0 && at < start) drawn.push(row(at, tops[at]));
  for (let i = start; i <= end; i++) drawn.push(row(i));
  if (at > end) drawn.push(row(at, tops[at]));

  return (
    <ul
      ref={list}
      class="tree-ul root"
      aria-label={T('Library folders')}
      style={{ paddingTop: `${tops[start] ?? 0}px`, paddingBottom: `${tops[rows.length] - (tops[end + 1] ?? 0)}px` }}
    >
      {drawn}
    </ul>
  );
}

interface RowProps {
  row: TreeRow;
  isOpen: boolean;
  fresh: boolean;
  /** Where a row outside the drawn band sits, from the list's top. */
  at?: number;
  toggle(id: string): void;
  rename(event: PlanEvent, name: string): Promise<Outcome>;
}

// Rows draw again only when their own inputs change.
const Row = memo(function RowView({ row, isOpen, fresh, at, toggle, rename }: RowProps) {
  const { node, depth } = row;
  const item = {
    'data-id': node.id,
    'aria-level': depth + 1,
    'aria-setsize': row.size,
    'aria-posinset': row.pos,
    style: at === undefined ? { marginLeft: `${depth * 18}px` } : { marginLeft: `${depth * 18}px`, position: 'absolute', top: `${at}px`, left: 0, right: 0 },
  };
  const fresher = fresh ? ' fresh' : '';
  if (node.kind === 'event' && node.event)
    return (
      <li class={`tree-li k-event${fresher}`} {...item}>
        <EventRow event={node.event} label={node.label} rename={rename} />
      </li>
    );
  const has = node.children.length > 0;
  const shown = has && isOpen;
  return (
    <li class={`tree-li k-${node.kind}${fresher}`} {...item}>
      <button
        type="button"
        class="tree-row"
        style={{ paddingLeft: `${8 + depth * 18}px` }}
        disabled={!has}
        aria-expanded={has ? shown : undefined}
        onClick={() => toggle(node.id)}
      >
        {has ? <Icon name="chevron" size={14} class={shown ? 'chev open' : 'chev'} /> : <span class="chev-pad" />}
        <Icon name={KIND_ICON[node.kind] ?? 'folder'} size={16} class="tree-ic" />
        <span class="tree-label">{node.label}</span>
        {node.kind === 'year' ? (
          <span class="muted small">{D(node.children.length, '{n} folder', '{n} folders', { n: formatCount(node.children.length) })}</span>
        ) : null}
        <span class="grow" />
        <span class="tree-count">{formatCount(node.files)}</span>
      </button>
    </li>
  );
});

function EventRow({ event, label, rename }: { event: PlanEvent; label: string; rename(event: PlanEvent, name: string): Promise<Outcome> }) {
  const inMonth = event.folder === null;
  const [editing, setEditing] = useState(false);
  const [typed, setTyped] = useState(event.name);
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(0);
  const input = useRef<HTMLInputElement>(null);
  // Pictures wait until the row has stayed in view a moment: a fast scroll
  // through thousands of rows would otherwise ask for every one of them.
  const [pictures, setPictures] = useState(false);
  useEffect(() => {
    const later = setTimeout(() => setPictures(true), PICTURES_AFTER_MS);
    return () => clearTimeout(later);
  }, []);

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
            {pictures ? <Thumb fileId={id} /> : null}
          </span>
        ))}
      </div>
      <span class="ev-count">{D(event.files, '{n} photo', '{n} photos', { n: formatCount(event.files) })}</span>
    </div>
  );
}
