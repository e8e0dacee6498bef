// Virud Ediri: a memory game with pairs of the person's photos that the
// comparison found to be copies, filled up with single photos shown twice.
import { useEffect, useRef, useState } from 'preact/hooks';
import { gameCommands } from '../bridge/commands';
import { thumbUrl } from '../bridge/urls';
import { classWord } from '../lib/classes';
import { play } from '../lib/sound';
import { T } from '../lib/texts';
import {
  canSayNotSame,
  cardKeyMove,
  dealRound,
  loadedPairs,
  matchPoints,
  pagePictures,
  photosOf,
  preloadPictures,
  recordBest,
  ROUND_PAIRS,
  roundBonus,
  storedNumber,
  twinPool,
  twinsOf,
  type BestOutcome,
  type Card,
  type PreloadDeps,
  type TwinPair,
} from './rules';
import { EmptyGame, GameOver, useAlive, useStopwatch, Waiting, type GameProps } from './shared';

type Phase = 'dealing' | 'empty' | 'playing' | 'clear' | 'over';

interface Board {
  round: number; // 0 or 1
  pairs: TwinPair[];
  cards: Card[];
  flips: number;
  combo: number;
  score: number; // this round
  total: number; // earlier rounds with their bonuses
}

const EMPTY_BOARD: Board = { round: 0, pairs: [], cards: [], flips: 0, combo: 0, score: 0, total: 0 };

interface TwinsProps extends GameProps {
  pictures?: PreloadDeps;
}

export function Twins({ paused, reduced, pictures = pagePictures }: TwinsProps) {
  const [phase, setPhase] = useState<Phase>('dealing');
  const [board, setBoard] = useState<Board>(EMPTY_BOARD);
  const [message, setMessage] = useState('');
  const [last, setLast] = useState<TwinPair | null>(null);
  const [noted, setNoted] = useState<ReadonlySet<number>>(new Set());
  const [outcome, setOutcome] = useState<BestOutcome | null>(null);
  const pool = useRef<TwinPair[]>([]);
  const judging = useRef(false);
  const boardNow = useRef(board);
  boardNow.current = board;
  const dealId = useRef(0);
  const timers = useRef<number[]>([]);
  const isAlive = useAlive();
  const watch = useStopwatch(phase === 'playing' && !paused);
  const grid = useRef<HTMLDivElement>(null);

  const later = (ms: number, fn: () => void) => {
    timers.current.push(window.setTimeout(fn, ms));
  };
  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  const startRound = (round: number, total: number) => {
    const { pairs, cards } = dealRound(pool.current, ROUND_PAIRS[round]);
    judging.current = false;
    setBoard({ round, pairs, cards, flips: 0, combo: 0, score: 0, total });
    setMessage('');
    setLast(null);
    setPhase('playing');
    watch.reset();
  };

  const deal = async () => {
    const id = ++dealId.current;
    timers.current.forEach(clearTimeout);
    timers.current = [];
    setPhase('dealing');
    setOutcome(null);
    setMessage('');
    setLast(null);
    const [twins, photos] = await Promise.all([
      gameCommands.twins(24).catch(() => []),
      gameCommands.photos(24, 0).catch(() => null),
    ]);
    if (id !== dealId.current || !isAlive()) return;
    const wanted = twinPool(twinsOf(twins), photosOf(photos).dated);
    const files = [...new Set(wanted.flatMap((p) => [p.a, p.b]))];
    const loaded = await preloadPictures(files, pictures, () => id === dealId.current && isAlive());
    if (id !== dealId.current || !isAlive()) return;
    pool.current = loadedPairs(wanted, loaded);
    if (pool.current.length < 3) setPhase('empty');
    else startRound(0, 0);
  };

  useEffect(() => {
    void deal();
  }, []);

  const roundClear = (b: Board) => {
    const bonus = roundBonus(b.pairs.length, watch.exact(), b.flips);
    const total = b.total + b.score + bonus;
    play('levelup');
    setBoard({ ...b, total, score: 0 });
    if (b.round + 1 >= ROUND_PAIRS.length) {
      setOutcome(recordBest('pm-game-twins-best', total));
      setMessage('');
      setPhase('over');
      return;
    }
    setMessage(T('Round clear! +{bonus} bonus', { bonus }));
    setPhase('clear');
    later(reduced ? 500 : 1000, () => startRound(b.round + 1, total));
  };

  const judge = () => {
    const b = boardNow.current;
    const open = b.cards.filter((c) => c.open && !c.gone);
    judging.current = false;
    if (open.length !== 2) return;
    const [x, y] = open;
    if (x.pair === y.pair) {
      const combo = b.combo + 1;
      const points = matchPoints(combo);
      const cards = b.cards.map((c) => (c.pair === x.pair ? { ...c, gone: true } : c));
      const next = { ...b, cards, combo, score: b.score + points };
      play('catch');
      setMessage(combo > 1 ? T('Twins! +{n} · {k} in a row', { n: points, k: combo }) : T('Twins! +{n}', { n: points }));
      const pair = b.pairs[x.pair];
      setLast(pair.group_id !== null ? pair : null);
      setBoard(next);
      if (cards.every((c) => c.gone)) roundClear(next);
    } else {
      play('miss');
      setMessage(T('Not a pair. Try again.'));
      setBoard({ ...b, combo: 0, cards: b.cards.map((c) => (c.open && !c.gone ? { ...c, open: false } : c)) });
    }
  };

  const flip = (index: number) => {
    const b = boardNow.current;
    const card = b.cards[index];
    if (judging.current || paused || phase !== 'playing' || !card || card.open || card.gone) return;
    const openNow = b.cards.filter((c) => c.open && !c.gone).length;
    if (openNow >= 2) return;
    const cards = b.cards.map((c, i) => (i === index ? { ...c, open: true } : c));
    const next = { ...b, cards, flips: b.flips + 1 };
    boardNow.current = next;
    setBoard(next);
    play('tick');
    if (openNow === 1) {
      judging.current = true;
      later(reduced ? 520 : 760, judge);
    }
  };

  const sayNotSame = async (pair: TwinPair & { group_id: number }) => {
    const group = pair.group_id;
    setNoted((s) => new Set(s).add(group));
    try {
      await gameCommands.feedback(group, 'not_same');
      if (!isAlive()) return;
      play('keep');
      setMessage(T('Thanks, noted. Nothing in your plan changed.'));
    } catch {
      if (!isAlive()) return;
      setNoted((s) => {
        const n = new Set(s);
        n.delete(group);
        return n;
      });
      setMessage(T("Couldn't save that note right now."));
    }
  };

  const onGridKey = (e: KeyboardEvent) => {
    const buttons = [...(grid.current?.querySelectorAll<HTMLButtonElement>('.pt-card') ?? [])];
    const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
    if (at < 0) return;
    const to = cardKeyMove(at, e.key, buttons.length);
    if (to === null) return;
    e.preventDefault();
    buttons[to].focus();
  };

  if (phase === 'dealing') return <Waiting text={T('Shuffling your photos…')} />;
  if (phase === 'empty')
    return (
      <EmptyGame
        title={T('Not enough photos yet')}
        text={T('Virud Ediri needs a few photos with previews. Try again in a minute, or play Guess the Year.')}
        retry={() => void deal()}
      />
    );

  const over = phase === 'over';
  const points = board.total + board.score;
  const best = storedNumber('pm-game-twins-best') ?? 0;
  return (
    <div class="pg twins">
      <div class="pg-hud">
        <span>
          <b>{points}</b> {T('points')} · {T('round {n} of {total}', { n: board.round + 1, total: ROUND_PAIRS.length })}
          {board.combo > 1 ? <span class="pg-combo"> x{Math.min(5, board.combo)}</span> : null}
        </span>
        <span>
          {T('{n} flips', { n: board.flips })} · <b>{watch.shown}</b>s · {T('best {n}', { n: best })}
        </span>
      </div>
      {over && outcome ? (
        <GameOver
          line={T('All twins found · {n} points', { n: board.total })}
          isNew={outcome.isNew}
          best={outcome.best}
          again={() => void deal()}
        />
      ) : (
        <div class="pt-grid" ref={grid} onKeyDown={onGridKey}>
          {board.cards.map((c, i) => (
            <button
              key={`${board.round}-${c.id}`}
              type="button"
              class={`pt-card${c.open || c.gone ? ' open' : ''}${c.gone ? ' gone' : ''}`}
              aria-label={c.gone ? T('Matched photo') : c.open ? T('Photo') : T('Face-down card')}
              disabled={c.gone || over || paused}
              onClick={() => flip(i)}
            >
              <span class="pt-back">
                <img src="/logo.svg" width={30} height={30} alt="" />
              </span>
              <span class="pt-face">
                <img src={thumbUrl(c.file)} alt="" draggable={false} />
              </span>
            </button>
          ))}
        </div>
      )}
      <div class="pg-msg" aria-live="polite">
        <span>{message}</span>
        {canSayNotSame(last) ? (
          <span class="pt-note">
            <span class="tag">{classWord(last.class ?? '')}</span>
            {noted.has(last.group_id) ? (
              <span class="pt-noted">{T('Noted')}</span>
            ) : (
              <button
                type="button"
                class="btn ghost small"
                title={T('Only a note for us. Your plan stays as it is.')}
                onClick={() => void sayNotSame(last)}
              >
                {T('These two are not the same!')}
              </button>
            )}
          </span>
        ) : null}
      </div>
    </div>
  );
}
