// Marmix Sort: prints into their decades against a 45-second clock, by
// dragging, clicking a box or pressing its number.
import { useEffect, useRef, useState } from 'preact/hooks';
import { gameCommands } from '../bridge/commands';
import { thumbUrl } from '../bridge/urls';
import { play } from '../lib/sound';
import { T } from '../lib/texts';
import {
  chooseDecades,
  dragTilt,
  dropTarget,
  pagePictures,
  photosOf,
  preloadPictures,
  recordBest,
  shuffle,
  SORT_SECONDS,
  sortMultiplier,
  sortPoints,
  storedNumber,
  type BestOutcome,
  type GamePhoto,
  type PreloadDeps,
} from './rules';
import { EmptyGame, GameOver, thisYear, useAlive, useStopwatch, Waiting, type GameProps } from './shared';

type Phase = 'dealing' | 'empty' | 'ready' | 'playing' | 'over';

interface Flash {
  bucket: number;
  right: boolean;
  text: string;
  key: number;
}

interface Drag {
  id: number;
  x0: number;
  y0: number;
  dx: number;
  dy: number;
}

interface SortProps extends GameProps {
  pictures?: PreloadDeps;
}

const decadeOf = (year: number) => Math.floor(year / 10) * 10;

export function Sort({ paused, reduced, pictures = pagePictures }: SortProps) {
  const [phase, setPhase] = useState<Phase>('dealing');
  const [decades, setDecades] = useState<number[]>([]);
  const [prints, setPrints] = useState<GamePhoto[]>([]);
  const [at, setAt] = useState(0);
  const [score, setScore] = useState(0);
  const [combo, setCombo] = useState(0);
  const [sorted, setSorted] = useState(0);
  const [flash, setFlash] = useState<Flash | null>(null);
  const [flying, setFlying] = useState(false);
  const [drag, setDrag] = useState<Drag | null>(null);
  const [outcome, setOutcome] = useState<BestOutcome | null>(null);
  const dealId = useRef(0);
  const isAlive = useAlive();
  const watch = useStopwatch(phase === 'playing' && !paused);
  const start = useRef<HTMLButtonElement>(null);
  const print = useRef<HTMLDivElement>(null);
  const buckets = useRef<HTMLDivElement>(null);
  // The score as answered, ahead of the render: the last answer ends the game at once.
  const scoreNow = useRef(0);

  const deal = async () => {
    const id = ++dealId.current;
    setPhase('dealing');
    setOutcome(null);
    const answer = photosOf(await gameCommands.photos(40, 0).catch(() => null));
    if (id !== dealId.current || !isAlive()) return;
    const chosen = chooseDecades(
      answer.dated.map((p) => p.year ?? 0),
      thisYear(),
    );
    const inDecades = answer.dated.filter((p) => p.year !== null && chosen.includes(decadeOf(p.year)));
    const loaded = new Set(
      await preloadPictures(
        inDecades.map((p) => p.file_id),
        pictures,
        () => id === dealId.current && isAlive(),
      ),
    );
    if (id !== dealId.current || !isAlive()) return;
    const ready = shuffle(inDecades.filter((p) => loaded.has(p.file_id)));
    if (ready.length < 5 || chosen.length < 2) {
      setPhase('empty');
      return;
    }
    setDecades(chosen);
    setPrints(ready);
    setAt(0);
    scoreNow.current = 0;
    setScore(0);
    setCombo(0);
    setSorted(0);
    setFlash(null);
    setFlying(false);
    setDrag(null);
    watch.reset();
    setPhase('ready');
  };

  useEffect(() => {
    void deal();
  }, []);
  useEffect(() => {
    if (phase === 'ready') start.current?.focus();
  }, [phase]);

  const end = () => {
    setOutcome(recordBest('pm-game-sort-best', scoreNow.current));
    play('levelup');
    setPhase('over');
  };

  const left = Math.max(0, SORT_SECONDS - watch.shown);
  useEffect(() => {
    if (phase === 'playing' && watch.exact() >= SORT_SECONDS) end();
  }, [watch.shown, phase]);

  const begin = () => {
    watch.reset();
    setPhase('playing');
    play('whoosh');
  };

  const answer = (bucket: number) => {
    const photo = prints[at];
    if (phase !== 'playing' || paused || flying || !photo || photo.year === null || bucket < 0 || bucket >= decades.length) return;
    const right = decadeOf(photo.year) === decades[bucket];
    setSorted((n) => n + 1);
    if (right) {
      const points = sortPoints(combo);
      setCombo(combo + 1);
      scoreNow.current += points;
      setScore(scoreNow.current);
      setFlash({ bucket, right, text: `+${points}`, key: at });
      play('catch');
    } else {
      setCombo(0);
      setFlash({ bucket, right, text: T('That one is from {year}', { year: photo.year }), key: at });
      play('miss');
    }
    const done = () => {
      if (!isAlive()) return;
      setFlying(false);
      setDrag(null);
      if (at + 1 >= prints.length) end();
      else setAt(at + 1);
    };
    const el = print.current;
    const box = buckets.current?.children[bucket] as HTMLElement | undefined;
    if (reduced || !el || !box || typeof el.animate !== 'function') {
      done();
      return;
    }
    setFlying(true);
    const from = el.getBoundingClientRect();
    const to = box.getBoundingClientRect();
    const dx = to.left + to.width / 2 - (from.left + from.width / 2);
    const dy = to.top + to.height / 2 - (from.top + from.height / 2);
    const turn = dx < 0 ? -18 : 18;
    const flight = el.animate(
      [
        { transform: el.style.transform || 'none', opacity: 1 },
        { transform: `translate(${dx}px, ${dy}px) rotate(${turn}deg) scale(0.3)`, opacity: 0.2 },
      ],
      { duration: 300, easing: 'cubic-bezier(.4,0,.7,1)', fill: 'forwards' },
    );
    flight.onfinish = () => {
      done();
      flight.cancel();
    };
  };

  // The keys reach the answer of the latest render: a listener swapped in an
  // effect would, for a moment after each answer, answer the same print again.
  const latest = useRef({ answer, count: 0 });
  latest.current = { answer, count: decades.length };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const n = Number(e.key);
      if (!Number.isInteger(n) || n < 1 || n > latest.current.count) return;
      e.preventDefault();
      latest.current.answer(n - 1);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const onDown = (e: PointerEvent) => {
    if (phase !== 'playing' || paused || flying) return;
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    setDrag({ id: e.pointerId, x0: e.clientX, y0: e.clientY, dx: 0, dy: 0 });
  };
  const onMove = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.id) return;
    setDrag({ ...drag, dx: e.clientX - drag.x0, dy: e.clientY - drag.y0 });
  };
  const onUp = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.id) return;
    const dy = e.clientY - drag.y0;
    const boxes = [...(buckets.current?.children ?? [])].map((b) => {
      const r = b.getBoundingClientRect();
      return r.left + r.width / 2;
    });
    const target = dropTarget(dy, e.clientX, boxes);
    if (target === null) setDrag(null);
    else answer(target);
  };

  if (phase === 'dealing') return <Waiting text={T('Gathering prints…')} />;
  if (phase === 'empty')
    return (
      <EmptyGame
        title={T('Not enough dated photos yet')}
        text={T('Marmix Sort needs a few photos with a date. Try again in a minute.')}
        retry={() => void deal()}
      />
    );

  const best = storedNumber('pm-game-sort-best') ?? 0;
  const clock = phase === 'ready' ? T('{n} seconds', { n: SORT_SECONDS }) : T('{n}s left', { n: left });
  const hud = (
    <div class="pg-hud">
      <span>
        <b>{score}</b> {T('points')}
        {combo >= 5 ? <span class="pg-combo"> x{sortMultiplier(combo)}</span> : null}
      </span>
      <span>
        {clock} · {T('best {n}', { n: best })}
      </span>
    </div>
  );
  if (phase === 'over' && outcome)
    return (
      <div class="pg sort">
        {hud}
        <GameOver
          line={T('{n} prints sorted · {s} points', { n: sorted, s: score })}
          isNew={outcome.isNew}
          best={outcome.best}
          again={() => void deal()}
        />
      </div>
    );

  const photo = prints[at];
  const playing = phase === 'playing';
  const transform = drag ? `translate(${drag.dx}px, ${drag.dy}px) rotate(${dragTilt(drag.dx)}deg)` : undefined;
  return (
    <div class="pg sort">
      {hud}
      <div class="rs-table">
        {phase === 'ready' ? (
          <div class="pg-over">
            <b>{T('Which decade is it from?')}</b>
            <p class="muted">{T('Drag each print into its decade, click a box, or press 1 to {n}.', { n: decades.length })}</p>
            <button ref={start} type="button" class="btn primary" onClick={begin}>
              {T('Start')}
            </button>
          </div>
        ) : null}
        {photo ? (
          <div
            key={at}
            ref={print}
            class={drag ? 'rs-print dragging' : 'rs-print'}
            style={transform ? { transform } : undefined}
            onPointerDown={onDown}
            onPointerMove={onMove}
            onPointerUp={onUp}
            onPointerCancel={() => setDrag(null)}
          >
            <img src={thumbUrl(photo.file_id)} alt={T('Print {n}', { n: at + 1 })} draggable={false} />
          </div>
        ) : null}
      </div>
      <div class="rs-buckets" ref={buckets}>
        {decades.map((d, i) => {
          const f = flash && flash.bucket === i ? flash : null;
          return (
            <button
              key={d}
              type="button"
              class={`rs-bucket${f ? (f.right ? ' right' : ' wrong') : ''}`}
              disabled={!playing || paused}
              onClick={() => answer(i)}
            >
              <span class="rs-key">{i + 1}</span>
              <span class="rs-label">{T('{d}s', { d })}</span>
              {f ? (
                <span class="rs-flash" key={f.key}>
                  {f.text}
                </span>
              ) : null}
            </button>
          );
        })}
      </div>
    </div>
  );
}
