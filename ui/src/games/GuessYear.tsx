// Guess the Year: when was it taken? A guess for a photo without a date is
// kept only as a suggested year, confirmed (or not) later in the plan.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { gameCommands } from '../bridge/commands';
import { thumbUrl } from '../bridge/urls';
import { play } from '../lib/sound';
import { D, T } from '../lib/texts';
import {
  mixPhotos,
  noteOldestYear,
  pagePictures,
  photosOf,
  preloadPictures,
  recordBest,
  scoreGuess,
  storedNumber,
  streakMultiplier,
  yearRange,
  type BestOutcome,
  type GamePhoto,
  type PreloadDeps,
  type YearRange,
} from './rules';
import { EmptyGame, GameOver, thisYear, useAlive, Waiting, type GameProps } from './shared';

type Shown = { file_id: number; year: number | null };

type Result =
  | { kind: 'dated'; year: number; guess: number; points: number; off: number; newOldest: boolean }
  | { kind: 'suggested'; year: number; saved: boolean }
  | { kind: 'skipped' };

type Phase = 'dealing' | 'empty' | 'playing' | 'over';

interface GuessYearProps extends GameProps {
  pictures?: PreloadDeps;
}

function ResultLine({ result }: { result: Result }) {
  if (result.kind === 'skipped') return <p class="gy-result">{T('Skipped. No date saved.')}</p>;
  if (result.kind === 'suggested')
    return result.saved ? (
      <div class="gy-result">
        <b>{T('Saved as a suggested date: {year}', { year: result.year })}</b>
        <p class="muted small">{T('Only a suggestion. You can confirm or change it later.')}</p>
      </div>
    ) : (
      <p class="gy-result err">{T("Couldn't save the suggestion right now.")}</p>
    );
  const head = result.off === 0 ? T('Spot on!') : D(result.off, '{n} year off', '{n} years off');
  return (
    <div class="gy-result">
      <b>
        {head}
        {result.points > 0 ? ` +${result.points}` : ''}
      </b>
      <p class="muted small">{T('You said {g}', { g: result.guess })}</p>
      {result.newOldest ? (
        <p class="gy-oldest-pop">{T('New oldest photo found: {year}!', { year: result.year })}</p>
      ) : null}
    </div>
  );
}

export function GuessYear({ paused, pictures = pagePictures }: GuessYearProps) {
  const [phase, setPhase] = useState<Phase>('dealing');
  const [photos, setPhotos] = useState<Shown[]>([]);
  const [oldest, setOldest] = useState<GamePhoto | null>(null);
  const [range, setRange] = useState<YearRange>({ low: 1950, high: thisYear(), start: thisYear() - 15 });
  const [index, setIndex] = useState(0);
  const [year, setYear] = useState(0);
  const [result, setResult] = useState<Result | null>(null);
  const [score, setScore] = useState(0);
  const [streak, setStreak] = useState(0);
  const [saving, setSaving] = useState(false);
  const [outcome, setOutcome] = useState<BestOutcome | null>(null);
  const dealId = useRef(0);
  const isAlive = useAlive();
  const slider = useRef<HTMLInputElement>(null);
  const next = useRef<HTMLButtonElement>(null);

  const deal = async () => {
    const id = ++dealId.current;
    setPhase('dealing');
    setOutcome(null);
    const answer = photosOf(await gameCommands.photos(24, 6).catch(() => null));
    if (id !== dealId.current || !isAlive()) return;
    const dated: Shown[] = answer.dated;
    const undated: Shown[] = answer.undated.map((file_id) => ({ file_id, year: null }));
    const first = mixPhotos(dated, undated, 12);
    const ids = first.map((p) => p.file_id);
    if (answer.oldest) ids.push(answer.oldest.file_id);
    const loaded = new Set(await preloadPictures([...new Set(ids)], pictures, () => id === dealId.current && isAlive()));
    if (id !== dealId.current || !isAlive()) return;
    const keep = (p: Shown) => first.includes(p) && loaded.has(p.file_id);
    const chosen = mixPhotos(dated.filter(keep), undated.filter(keep), 8);
    if (!chosen.length) {
      setPhase('empty');
      return;
    }
    const shownOldest = answer.oldest && loaded.has(answer.oldest.file_id) ? answer.oldest : null;
    const r = yearRange(
      chosen.flatMap((p) => (p.year === null ? [] : [p.year])),
      answer.oldest?.year ?? null,
      thisYear(),
    );
    setOldest(shownOldest);
    setRange(r);
    setPhotos(chosen);
    setIndex(0);
    setYear(r.start);
    setResult(null);
    setScore(0);
    setStreak(0);
    setPhase('playing');
  };

  useEffect(() => {
    void deal();
  }, []);

  const photo = photos[index];
  // Before the next paint, so an Enter pressed right after an answer finds its button.
  useLayoutEffect(() => {
    if (phase !== 'playing') return;
    if (result) next.current?.focus();
    else slider.current?.focus();
  }, [phase, index, result === null]);

  const guess = () => {
    if (paused || result || !photo || photo.year === null) return;
    const s = scoreGuess(year, photo.year, streak);
    const newOldest = noteOldestYear(photo.year);
    setScore((v) => v + s.points);
    setStreak(s.streak);
    play(newOldest ? 'found' : s.points >= 100 ? 'ai-done' : s.points > 0 ? 'catch' : 'miss');
    setResult({ kind: 'dated', year: photo.year, guess: year, points: s.points, off: s.off, newOldest });
  };

  const skip = () => {
    if (paused || result || saving) return;
    play('tick');
    setResult({ kind: 'skipped' });
  };

  const suggest = async () => {
    if (paused || result || saving || !photo) return;
    const chosen = year;
    setSaving(true);
    try {
      await gameCommands.suggestYear(photo.file_id, chosen);
      if (!isAlive()) return;
      setScore((v) => v + 5);
      play('keep');
      setResult({ kind: 'suggested', year: chosen, saved: true });
    } catch {
      if (!isAlive()) return;
      play('error');
      setResult({ kind: 'suggested', year: chosen, saved: false });
    } finally {
      if (isAlive()) setSaving(false);
    }
  };

  const advance = () => {
    if (paused || !result) return;
    if (index + 1 < photos.length) {
      setIndex(index + 1);
      setYear(range.start);
      setResult(null);
      return;
    }
    setOutcome(recordBest('pm-game-year-best', score));
    play('levelup');
    setPhase('over');
  };

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'Enter' || paused || phase !== 'playing') return;
    // A focused button answers Enter itself; only the slider needs the help.
    if (e.target instanceof HTMLButtonElement) return;
    e.preventDefault();
    if (result) advance();
    else if (photo?.year === null) void suggest();
    else guess();
  };

  if (phase === 'dealing') return <Waiting text={T('Picking some of your photos…')} />;
  if (phase === 'empty')
    return (
      <EmptyGame
        title={T('No photos to guess yet')}
        text={T('Once a few photos with previews are found, they show up here.')}
        retry={() => void deal()}
      />
    );

  const best = storedNumber('pm-game-year-best') ?? 0;
  const multiplier = streakMultiplier(streak);
  const hud = (
    <div class="pg-hud">
      <span>
        <b>{score}</b> {T('points')}
        {phase === 'playing' ? ` · ${T('photo {n} of {total}', { n: index + 1, total: photos.length })}` : ''}
        {multiplier > 1 ? <span class="pg-combo"> x{multiplier}</span> : null}
      </span>
      <span>
        {streak > 0 ? `${D(streak, '{n} close guess in a row', '{n} close guesses in a row')} · ` : ''}
        {T('best {n}', { n: best })}
      </span>
    </div>
  );

  if (phase === 'over' && outcome) {
    return (
      <div class="pg year">
        {hud}
        <GameOver line={T('{n} points', { n: score })} isNew={outcome.isNew} best={outcome.best} again={() => void deal()}>
          {oldest ? (
            <figure class="gy-oldest">
              <img src={thumbUrl(oldest.file_id)} alt="" />
              <figcaption>
                {T('Oldest photo found so far')} <b>{oldest.year}</b>
              </figcaption>
            </figure>
          ) : null}
        </GameOver>
      </div>
    );
  }

  const undated = photo.year === null;
  const bigYear = result?.kind === 'dated' ? result.year : year;
  return (
    <div class="pg year" onKeyDown={onKey}>
      {hud}
      <div class="gy-stage">
        <div class="gy-print" key={index}>
          <img src={thumbUrl(photo.file_id)} alt={T('Photo {n}', { n: index + 1 })} />
        </div>
        <div class="gy-side">
          <div class="gy-year">{bigYear}</div>
          {result ? null : (
            <>
              <input
                ref={slider}
                class="gy-slider"
                type="range"
                aria-label={T('Your guess: year')}
                min={range.low}
                max={range.high}
                step={1}
                value={year}
                disabled={paused}
                onInput={(e) => setYear(Number((e.target as HTMLInputElement).value))}
              />
              <div class="gy-scale" aria-hidden="true">
                <span>{range.low}</span>
                <span>{range.high}</span>
              </div>
            </>
          )}
          {undated && !result ? (
            <div class="gy-note">
              <b>{T('This one has no date.')}</b>{' '}
              {T('Your guess is kept only as a suggested date. Nothing changes until you confirm it later.')}
            </div>
          ) : null}
          {result ? (
            <>
              <ResultLine result={result} />
              <button ref={next} type="button" class="btn primary" disabled={paused} onClick={advance}>
                {index + 1 < photos.length ? T('Next photo') : T('See the result')}
              </button>
            </>
          ) : undated ? (
            <div class="actions">
              <button type="button" class="btn ghost" disabled={paused || saving} onClick={skip}>
                {T('Skip')}
              </button>
              <button type="button" class="btn primary" disabled={paused || saving} onClick={() => void suggest()}>
                {T('Suggest {year}', { year })}
              </button>
            </div>
          ) : (
            <button type="button" class="btn primary" disabled={paused} onClick={guess}>
              {T('Guess {year}', { year })}
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
