// The proof that a cloud export reached the library: the account of every
// item, what only the cloud had, the export by album and year, the details it
// gave, and what stopping the storage plan saves. The leave-a-cloud flow and
// the Done step both show it.
import type { JSX } from 'preact';
import { memo } from 'preact/compat';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Mascot } from '../../art/Mascot';
import { Sparks } from '../../art/Sparks';
import { safetyCommands } from '../../bridge/commands';
import type { CloudOnlyItem, CloudProof as Proof, PlanGroup, Savings, StoragePlans } from '../../bridge/types';
import { CountUp } from '../../components/CountUp';
import { ErrorNote } from '../../components/ErrorNote';
import { Thumb } from '../../components/Thumb';
import { Icon, type IconName } from '../../icons/Icon';
import { errorText } from '../../lib/errors';
import { extensionLabel, formatCountEn, formatMoney, formatSize } from '../../lib/formats';
import { prefersReducedMotion } from '../../lib/motion';
import { play } from '../../lib/sound';
import { D, E, T } from '../../lib/texts';
import type { ChosenPlans } from '../LeaveCloud/rules';
import { preset } from '../Review/motion';
import {
  accounted,
  albumChart,
  barSpoken,
  barWidth,
  canLoadMore,
  chosenPlanIds,
  DEFAULT_PRICES_AS_OF,
  gridWindow,
  type GridWindow,
  GOOGLE_ONE_PRICES,
  groupOrder,
  groupPlans,
  innerPart,
  itemTitle,
  moreAlbumsText,
  PAGE_SIZE,
  planSize,
  serviceName,
  yearColumns,
  yearSpoken,
} from './rules';

export interface CloudProofProps {
  /** The export source whose service is proven; null shows nothing to prove yet. */
  sourceId: number | null;
  plans: ChosenPlans;
  setPlans(plans: ChosenPlans): void;
  /** The plan group offered first. */
  firstGroup?: PlanGroup;
  /** The way to the safe-to-erase checklist, when there is one. */
  openChecklist?: () => void;
}

const n = (v: number) => formatCountEn(v);

function Bar({ label, value, part, scale, index }: { label: string; value: number; part: number; scale: number; index: number }) {
  return (
    <li class="p5-bar" style={{ '--i': index }}>
      <span class="p5-bar-label" title={label}>
        {label}
      </span>
      <span class="p5-bar-track" role="img" aria-label={`${label}: ${barSpoken(value, part)}`}>
        <span class="p5-bar-fill" style={{ width: `${barWidth(value, scale)}%` }}>
          {part > 0 ? (
            <span class="p5-bar-only" style={{ width: `${innerPart(part, value)}%` }} title={T('only in the export')} />
          ) : null}
        </span>
      </span>
      <span class="p5-bar-num num">{n(value)}</span>
    </li>
  );
}

function Legend({ cls, text }: { cls: string; text: string }) {
  return (
    <li>
      <i class={`p5-sq ${cls}`} />
      {text}
    </li>
  );
}

interface SavingsState {
  list: StoragePlans | null;
  savings: Savings | null;
  error: string | null;
}

/** The plan list once per showing, and the savings whenever the chosen plan ids change. */
function useSavings(plans: ChosenPlans): SavingsState {
  const [list, setList] = useState<StoragePlans | null>(null);
  const [savings, setSavings] = useState<Savings | null>(null);
  const [error, setError] = useState<string | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    safetyCommands.storagePlans().then(
      (answer) => live.current && setList(answer),
      (failure) => live.current && setError(errorText(failure)),
    );
    return () => {
      live.current = false;
    };
  }, []);
  const ids = chosenPlanIds(plans);
  const idsKey = ids.join('\n');
  useEffect(() => {
    let current = true;
    safetyCommands.savings(ids).then(
      (answer) => {
        if (!current || !live.current) return;
        setSavings(answer);
        setError(null);
      },
      (failure) => current && live.current && setError(errorText(failure)),
    );
    return () => {
      current = false;
    };
  }, [idsKey]);
  return { list, savings, error };
}

function Receipt({
  plans,
  setPlans,
  firstGroup,
  state: { list, savings, error },
}: {
  plans: ChosenPlans;
  setPlans(plans: ChosenPlans): void;
  firstGroup: PlanGroup;
  state: SavingsState;
}) {
  const choose = (group: PlanGroup, id: string | null) => {
    const next: ChosenPlans = { ...plans };
    if (id) next[group] = id;
    else delete next[group];
    setPlans(next);
    play('tick');
  };

  const cents = savings?.usd_per_year_cents ?? 0;
  const asOf = savings?.prices_as_of || list?.prices_as_of || DEFAULT_PRICES_AS_OF;
  const note = savings?.note || list?.note;
  return (
    <section class="card p5-receipt">
      <h2 class="p5-h2">
        <Icon name="receipt" />
        {T('Your savings receipt')}
      </h2>
      <p class="muted">{T('Which storage plan do you pay for now? Pick it and see what stopping it saves each year.')}</p>
      <div class="p5-savings">
        {groupOrder(firstGroup).map((group, gi) => {
          const rows = groupPlans(list?.plans ?? [], group);
          if (!rows.length) return null;
          const chosen = plans[group] ?? null;
          return (
            <div class="p5-planrow" key={group}>
              <span class="p5-planrow-label" id={`p5-plan-${group}`}>
                {rows[0].provider_label}
                {gi > 0 ? <small class="muted"> {T('(optional)')}</small> : null}
              </span>
              <div class="seg p5-seg" role="radiogroup" aria-labelledby={`p5-plan-${group}`}>
                <button
                  type="button"
                  role="radio"
                  aria-checked={chosen === null}
                  class={chosen === null ? 'on' : ''}
                  onClick={() => choose(group, null)}
                >
                  {T('None')}
                </button>
                {rows.map((p) => (
                  <button
                    key={p.id}
                    type="button"
                    role="radio"
                    aria-checked={chosen === p.id}
                    class={chosen === p.id ? 'on' : ''}
                    onClick={() => choose(group, p.id)}
                  >
                    <b>{planSize(p.storage_gb)}</b>
                    <small>{formatMoney(p.usd_per_year_cents)}</small>
                  </button>
                ))}
              </div>
            </div>
          );
        })}
      </div>
      {cents > 0 ? (
        <div class="p5-save-total on">
          <span>{T('You can stop paying')}</span>
          <div class="p5-save-line">
            <CountUp class="p5-usd" value={cents} duration={1100} format={formatMoney} />
            <span>{T('a year')}</span>
            <span class="tag" title={T('List prices change and differ by country')}>
              {T('Estimate')}
            </span>
          </div>
          {savings?.providers_label ? (
            <span class="p5-save-of">{T('by leaving {what}', { what: savings.providers_label })}</span>
          ) : null}
          <span class="p5-sr" aria-live="polite">
            {T('You can stop paying {usd} a year', { usd: formatMoney(cents) })}
          </span>
        </div>
      ) : (
        <div class="p5-save-total">{T('Pick a plan to see your yearly savings.')}</div>
      )}
      <p class="p5-price-note muted">
        <Icon name="info" size={14} />
        <span>
          {T('Prices as of {date}. Check Google One prices at {where}.', { date: asOf, where: GOOGLE_ONE_PRICES })}
          {note ? ` ${E(note)}` : ''}
        </span>
      </p>
      {error ? <ErrorNote small error={error} /> : null}
    </section>
  );
}

/**
 * One thumbnail. Whether it pops in is settled when it is first drawn, from
 * where the newest page started then, and kept while it stays: a later page
 * neither cuts its pop short nor restyles it, and a tile scrolled back into
 * view just appears.
 */
const Tile = memo(function Tile({
  item,
  index,
  total,
  freshFrom,
}: {
  item: CloudOnlyItem;
  index: number;
  total: number;
  freshFrom: { current: number };
}) {
  const [pop] = useState(() => index - freshFrom.current);
  return (
    <li
      class={pop >= 0 ? 'fresh' : undefined}
      title={itemTitle(item)}
      aria-posinset={index + 1}
      aria-setsize={total}
      style={pop >= 0 ? { '--i': pop } : undefined}
    >
      <Thumb fileId={item.file_id} alt={item.name} extension={extensionLabel(item.name)} />
      <span class="p5-ext">{extensionLabel(item.name)}</span>
    </li>
  );
});

const sameWindow = (a: GridWindow, b: GridWindow) =>
  a.first === b.first && a.end === b.end && a.before === b.before && a.after === b.after;

/**
 * The cloud-only thumbnails in one grid. Thousands can be paged in, and a
 * browser lays out and paints every tile it holds, so past a few hundred only
 * the rows within half a view of the screen are drawn and padding keeps the
 * grid its full height.
 */
function ItemGrid({ items, freshFrom }: { items: CloudOnlyItem[]; freshFrom: number }) {
  const grid = useRef<HTMLUListElement>(null);
  const fresh = useRef(freshFrom);
  fresh.current = freshFrom;
  // Where the view is, in the grid's own coordinates; a width of 0 until laid out.
  const view = useRef({ width: 0, top: 0, bottom: 0 });
  const [, redraw] = useState(0);
  const win = gridWindow(items.length, view.current.width, view.current.top, view.current.bottom);
  const drawn = useRef(win);
  drawn.current = win;
  const count = useRef(items.length);
  count.current = items.length;

  useEffect(() => {
    let frame = 0;
    // Read where the grid is once the browser has laid it out anyway: reading
    // it sooner would lay out the whole page inside this render.
    const measure = () => {
      frame = 0;
      const el = grid.current;
      if (!el) return;
      const box = el.getBoundingClientRect();
      const margin = Math.max(300, window.innerHeight / 2);
      view.current = { width: box.width, top: -box.top - margin, bottom: window.innerHeight - box.top + margin };
      const next = gridWindow(count.current, view.current.width, view.current.top, view.current.bottom);
      if (!sameWindow(next, drawn.current)) redraw((n) => n + 1);
    };
    const soon = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    // Whatever scrolls the grid (the window or an overlay), and its size.
    window.addEventListener('scroll', soon, { capture: true, passive: true });
    window.addEventListener('resize', soon);
    const sizes = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    if (sizes && grid.current) sizes.observe(grid.current);
    else soon();
    return () => {
      if (frame) cancelAnimationFrame(frame);
      window.removeEventListener('scroll', soon, { capture: true });
      window.removeEventListener('resize', soon);
      sizes?.disconnect();
    };
  }, []);

  const tiles: JSX.Element[] = [];
  for (let i = win.first; i < win.end; i++)
    tiles.push(<Tile key={items[i].file_id} item={items[i]} index={i} total={items.length} freshFrom={fresh} />);
  return (
    <ul ref={grid} class="p5-only-grid" style={win.before || win.after ? { paddingTop: `${win.before}px`, paddingBottom: `${win.after}px` } : undefined}>
      {tiles}
    </ul>
  );
}

/**
 * The cloud-only items from their first page on, the next asked a page at a
 * time; paging redraws only these. Keyed by the source, so an answer for
 * another one never lands.
 */
function OnlyItems({ sourceId, cloudOnly, first }: { sourceId: number; cloudOnly: number; first: CloudOnlyItem[] }) {
  const [items, setItems] = useState(first);
  // Where the newest page starts.
  const [freshFrom, setFreshFrom] = useState(0);
  const [more, setMore] = useState(() => canLoadMore(first.length, cloudOnly, first.length));
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const showMore = () => {
    const held = items.length;
    safetyCommands.cloudOnlyItems(sourceId, held, PAGE_SIZE).then(
      (page) => {
        if (!live.current) return;
        if (page.length) {
          setItems((list) => [...list, ...page]);
          setFreshFrom(held);
        }
        setMore(canLoadMore(page.length, cloudOnly, held + page.length));
        play('tick');
      },
      () => {},
    );
  };

  return (
    <>
      <ItemGrid items={items} freshFrom={freshFrom} />
      {more ? (
        <button type="button" class="btn soft small" onClick={showMore}>
          {T('Show more')}
        </button>
      ) : null}
    </>
  );
}

function Chip({ icon, text, index }: { icon: IconName; text: string; index: number }) {
  return (
    <span class="chip p5-chip" style={{ '--i': index }}>
      <Icon name={icon} size={14} />
      {text}
    </span>
  );
}

export function CloudProof({ sourceId, plans, setPlans, firstGroup = 'google_one', openChecklist }: CloudProofProps) {
  const [reduced] = useState(prefersReducedMotion);
  const [proof, setProof] = useState<Proof | null>(null);
  const [firstPage, setFirstPage] = useState<CloudOnlyItem[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [burst, setBurst] = useState(0);
  const asked = useRef(sourceId);
  const savings = useSavings(plans);

  useEffect(() => {
    asked.current = sourceId;
    setProof(null);
    setFirstPage([]);
    setError(null);
    setBurst(0);
    if (sourceId === null) return;
    const id = sourceId;
    safetyCommands.cloudProof(id).then(
      (answer) => {
        if (asked.current !== id) return;
        setProof(answer);
        play(answer.complete ? 'levelup' : 'found');
        if (answer.complete) setBurst(preset('finish', reduced).confetti);
        if (answer.cloud_only > 0)
          safetyCommands.cloudOnlyItems(id, 0, PAGE_SIZE).then(
            (page) => asked.current === id && setFirstPage(page),
            () => {},
          );
      },
      (failure) => asked.current === id && setError(errorText(failure)),
    );
  }, [sourceId]);

  // Paging in cloud-only items redraws only their grid, so these are worked out once per answer.
  const albums = useMemo(() => albumChart(proof?.by_album ?? [], proof?.not_in_album ?? 0), [proof]);
  const years = useMemo(() => yearColumns(proof?.by_year ?? []), [proof]);

  if (error) return <ErrorNote error={error} />;

  if (!proof) {
    return (
      <div class="p5-proof">
        <div class="center p5-wait">
          <Mascot size={90} mood="busy" />
          <p class="muted">{T('Counting every photo from the export…')}</p>
        </div>
      </div>
    );
  }

  const name = serviceName(proof);
  const total = Math.max(1, proof.total);
  const pct = (v: number) => `${Math.min(100, Math.max(0, (v / total) * 100))}%`;
  const m = proof.metadata;
  const chips: Array<[IconName, string]> = [];
  if (m.dates_from_json > 0)
    chips.push(['calendar', D(m.dates_from_json, '{n} date from the export', '{n} dates from the export', { n: n(m.dates_from_json) })]);
  if (m.gps_from_json > 0) chips.push(['pin', D(m.gps_from_json, '{n} place', '{n} places', { n: n(m.gps_from_json) })]);
  if (m.captions > 0) chips.push(['pencil', D(m.captions, '{n} caption', '{n} captions', { n: n(m.captions) })]);
  if (m.titles > 0) chips.push(['document', D(m.titles, '{n} title', '{n} titles', { n: n(m.titles) })]);
  if (m.albums_used > 0) chips.push(['album', D(m.albums_used, '{n} album kept', '{n} albums kept', { n: n(m.albums_used) })]);

  return (
    <div class="p5-proof">
      <section class={proof.complete ? 'card p5-proof-hero ok' : 'card p5-proof-hero warn'}>
        <div class="p5-proof-art">
          <Mascot size={72} mood={proof.complete ? 'cheer' : 'perk'} />
          <Sparks key={burst} n={burst} x={50} y={30} />
        </div>
        <div class="p5-proof-num">
          <div aria-hidden="true">
            <CountUp class="p5-proof-big" value={accounted(proof)} duration={1500} />
          </div>
          <b aria-hidden="true">{T('of {total} from {name} accounted for', { total: n(proof.total), name })}</b>
          <span class="p5-sr">{T('{a} of {b} accounted for', { a: n(accounted(proof)), b: n(proof.total) })}</span>
          <div class="p5-proof-pills">
            {proof.missing === 0 ? (
              <span class="p5-pill ok">
                <Icon name="check" size={13} />
                {T('Missing: 0')}
              </span>
            ) : (
              <span class="p5-pill bad">
                <Icon name="warning" size={13} />
                {T('{n} not found yet', { n: n(proof.missing) })}
              </span>
            )}
            {proof.library_done && proof.verified > 0 ? (
              <span class="p5-pill ok">
                <Icon name="shield" size={13} />
                {T('{n} read back and checked', { n: n(proof.verified) })}
              </span>
            ) : null}
            <span class="p5-pill">{formatSize(proof.total_bytes)}</span>
          </div>
          {proof.library_done ? null : (
            <p class="muted small">{T('This is the plan. Once your library is built, every copy is checked again.')}</p>
          )}
        </div>
      </section>

      <section class="card p5-where">
        <h2 class="p5-h2">
          <Icon name="layers" />
          {T('Where everything is now')}
        </h2>
        <div class="p5-split-bar" aria-hidden="true">
          <i class="lib" style={{ width: pct(proof.in_library) }} />
          <i class="had" style={{ width: pct(proof.already_had) }} />
          <i class="twice" style={{ width: pct(proof.same_in_cloud) }} />
        </div>
        <ul class="p5-legend">
          <Legend
            cls="lib"
            text={`${n(proof.in_library)} ${T('found in your library')}${
              proof.set_aside > 0 ? ` ${T('({n} of them set aside)', { n: n(proof.set_aside) })}` : ''
            }`}
          />
          <Legend cls="had" text={`${n(proof.already_had)} ${T('already had it from your disk')}`} />
          {proof.same_in_cloud > 0 ? <Legend cls="twice" text={`${n(proof.same_in_cloud)} ${T('in the export twice (one kept)')}`} /> : null}
          {proof.unreadable > 0 ? <Legend cls="bad" text={`${n(proof.unreadable)} ${T("couldn't be read (listed in the manifest)")}`} /> : null}
          {proof.skipped > 0 ? <Legend cls="skip" text={`${n(proof.skipped)} ${T('skipped (not photos or videos)')}`} /> : null}
        </ul>
        {proof.other_files > 0 ? (
          <p class="muted small">
            {T('Plus {a} of {b} other files of the export (JSON details, album info) accounted for.', {
              a: n(proof.other_files_accounted),
              b: n(proof.other_files),
            })}
          </p>
        ) : null}
      </section>

      <section class="card p5-only">
        <div class="p5-row">
          <h2 class="p5-h2 grow">
            <Icon name="sparkles" />
            {T('Only {name} had these', { name })}
          </h2>
          <span class="p5-only-count num">{n(proof.cloud_only)}</span>
        </div>
        <p class="muted">
          {proof.cloud_only > 0
            ? T("Photos and videos that weren't on any of your disks. They're in your library now.")
            : T('Everything in the export was already on your disks too.')}
          {proof.also_elsewhere > 0 ? ` ${T('The other {n} were also on a disk.', { n: n(proof.also_elsewhere) })}` : ''}
        </p>
        {sourceId !== null && firstPage.length ? (
          <OnlyItems key={sourceId} sourceId={sourceId} cloudOnly={proof.cloud_only} first={firstPage} />
        ) : null}
      </section>

      <div class="p5-two">
        <section class="card">
          <h2 class="p5-h2">
            <Icon name="album" />
            {T('By album')}
          </h2>
          <ul class="p5-bars">
            {albums.rows.map((a, i) => (
              <Bar key={`${i}:${a.album}`} label={a.album} value={a.items} part={a.cloud_only} scale={albums.scale} index={i} />
            ))}
            {albums.notInAlbum > 0 ? (
              <Bar label={T('Not in an album')} value={albums.notInAlbum} part={0} scale={albums.scale} index={albums.rows.length} />
            ) : null}
          </ul>
          {albums.more > 0 ? <p class="muted small">{moreAlbumsText(albums.more)}</p> : null}
        </section>
        <section class="card">
          <h2 class="p5-h2">
            <Icon name="calendar" />
            {T('By year')}
          </h2>
          <ul class="p5-years" aria-label={T('Items by year')}>
            {years.map((y, i) => (
              <li key={y.year ?? 'none'} class="p5-year" title={y.title} aria-label={yearSpoken(y)} style={{ '--i': i }}>
                <span class="p5-col-box">
                  <span class="p5-col" style={{ height: `${y.height}%` }}>
                    {y.inner > 0 ? <span class="p5-col-only" style={{ height: `${y.inner}%` }} /> : null}
                  </span>
                </span>
                <small aria-hidden="true">{y.label}</small>
              </li>
            ))}
          </ul>
          <ul class="p5-legend p5-legend-inline">
            <Legend cls="lib" text={T('in the export')} />
            <Legend cls="only" text={T('only in the export')} />
          </ul>
        </section>
      </div>

      {chips.length || m.written_into_files > 0 ? (
        <section class="card p5-kept">
          <h2 class="p5-h2">
            <Icon name="document" />
            {T('Details from the export, kept')}
          </h2>
          {chips.length ? (
            <div class="p5-chips-row">
              {chips.map(([icon, text], i) => (
                <Chip key={text} icon={icon} text={text} index={i} />
              ))}
            </div>
          ) : null}
          {m.written_into_files > 0 ? (
            <p class="muted small">
              {T('{n} files got their dates and details written into them, so any app can read them.', {
                n: n(m.written_into_files),
              })}
            </p>
          ) : null}
        </section>
      ) : null}

      <Receipt plans={plans} setPlans={setPlans} firstGroup={firstGroup} state={savings} />

      <section class="card p5-caveats">
        <h2 class="p5-h2">
          <Icon name="shield" />
          {T('Before you cancel')}
        </h2>
        <ul>
          <li>{T("Keep {name} until your new library is verified and you've made a second copy on another disk.", { name })}</li>
          <li>
            {T(
              "Photo Marmix never signs in to {name} and never changes anything in your account. Cancelling is up to you, when you're ready.",
              { name },
            )}
          </li>
          <li>{T('Prices are estimates. Check what you actually pay before you decide.')}</li>
        </ul>
        {openChecklist ? (
          <button type="button" class="btn soft small" onClick={openChecklist}>
            {T('Open the safe-to-erase checklist')}
            <Icon name="arrowRight" size={14} />
          </button>
        ) : null}
      </section>
    </div>
  );
}
