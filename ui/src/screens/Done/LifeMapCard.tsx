// The life map: a dot wherever the person's photos were taken, over the
// world's land, for all years or one, with the countries and cities counted.
import { useEffect, useRef, useState } from 'preact/hooks';
import { safetyCommands } from '../../bridge/commands';
import type { LifeMap, WorldOutline } from '../../bridge/types';
import { CountUp } from '../../components/CountUp';
import { Icon } from '../../icons/Icon';
import { dotDelay, dotRadius, largestCount, mapX, mapY, NewestWins, photosText, START_VIEW_BOX } from '../../lib/cards';
import { formatCount } from '../../lib/formats';
import { play } from '../../lib/sound';
import { D, T } from '../../lib/texts';

interface LifeMapCardProps {
  /** "Make it a card": hands the chosen year (none for all years) to the share panel. */
  makeCard?: (year: number | null) => void;
}

export function LifeMapCard({ makeCard }: LifeMapCardProps) {
  const [year, setYear] = useState<number | null>(null);
  const [map, setMap] = useState<LifeMap | null>(null);
  const [failed, setFailed] = useState(false);
  const [outline, setOutline] = useState<WorldOutline | null>(null);
  const reads = useRef(new NewestWins());
  const live = useRef(true);
  useEffect(() => {
    safetyCommands.worldOutline().then(
      (o) => live.current && setOutline(o),
      () => {},
    );
    return () => {
      live.current = false;
    };
  }, []);

  useEffect(() => {
    const request = reads.current.start();
    safetyCommands.lifeMap(year).then(
      (m) => {
        if (!live.current || !reads.current.isNewest(request)) return;
        setMap(m);
        setFailed(false);
      },
      () => {
        if (live.current && reads.current.isNewest(request)) setFailed(true);
      },
    );
  }, [year]);

  if (failed) return null;

  const choose = (y: number | null) => {
    setYear(y);
    play('tick');
  };
  const largest = map ? largestCount(map.points) : 1;
  const label = map
    ? T('World map with your photo places: {c} countries, {p} cities, {n} photos with a place', {
        c: formatCount(map.countries),
        p: formatCount(map.cities),
        n: formatCount(map.photos_with_place),
      })
    : T('World map with your photo places');
  return (
    <section class="card p5-map" aria-labelledby="p5-map-title">
      <div class="p5-map-head">
        <Icon name="map" size={20} />
        <h3 id="p5-map-title">{T('The map of your life')}</h3>
        <span class="grow" />
        {makeCard ? (
          <button type="button" class="btn soft small" onClick={() => makeCard(year)}>
            {T('Make it a card')}
          </button>
        ) : null}
      </div>
      <svg class="p5-map-art" viewBox={outline?.view_box ?? START_VIEW_BOX} role="img" aria-label={label}>
        {outline ? <path class="p5-land" d={outline.path} /> : null}
        {map?.points.map((p, i) => (
          <circle
            key={`${year ?? 'all'}:${p.lat}:${p.lon}`}
            class="p5-dot"
            cx={mapX(p.lon)}
            cy={mapY(p.lat)}
            r={dotRadius(p.count, largest)}
            style={{ animationDelay: `${dotDelay(i)}s` }}
          >
            <title>{photosText(p.count)}</title>
          </circle>
        ))}
      </svg>
      {map ? (
        <>
          <div class="p5-map-stats">
            <span>
              <CountUp value={map.countries} duration={900} format={formatCount} /> {D(map.countries, 'country', 'countries')}
            </span>
            <span>
              <CountUp value={map.cities} duration={1100} format={formatCount} /> {D(map.cities, 'city', 'cities')}
            </span>
            <span class="muted p5-map-placed">
              <Icon name="pin" size={14} />
              {T('{a} of {b} photos have a place', { a: formatCount(map.photos_with_place), b: formatCount(map.photos_total) })}
            </span>
          </div>
          {map.years.length > 1 ? (
            <div class="p5-chips" role="radiogroup" aria-label={T('Year')}>
              <button type="button" role="radio" aria-checked={year === null} class={year === null ? 'p5-yr on' : 'p5-yr'} onClick={() => choose(null)}>
                {T('All years')}
              </button>
              {map.years.map((y) => (
                <button
                  key={y.year}
                  type="button"
                  role="radio"
                  aria-checked={year === y.year}
                  class={year === y.year ? 'p5-yr on' : 'p5-yr'}
                  title={photosText(y.count)}
                  onClick={() => choose(y.year)}
                >
                  {y.year}
                </button>
              ))}
            </div>
          ) : null}
          {map.points.length ? null : <p class="small muted">{T('No photos with a place yet. Phone photos usually have one.')}</p>}
        </>
      ) : null}
    </section>
  );
}
