import type { ComponentChildren } from 'preact';
import { Icon, type IconName } from '../icons/Icon';
import { formatCountEn, formatSize } from '../lib/formats';
import { CountUp } from './CountUp';

interface HeroCountProps {
  count: number;
  countLabel: string;
  bytes: number;
  byteFormat?: (n: number) => string;
  bytesLabel: string;
  note?: ComponentChildren;
  chips?: readonly string[];
  icon?: IconName;
}

/** The large count-and-bytes block. */
export function HeroCount({ count, countLabel, bytes, byteFormat = formatSize, bytesLabel, note, chips = [], icon }: HeroCountProps) {
  return (
    <div class="hero-bytes">
      {icon ? (
        <span class="badge" aria-hidden="true">
          <Icon name={icon} />
        </span>
      ) : null}
      <p class="sr-only">{`${formatCountEn(count)} ${countLabel}, ${byteFormat(bytes)} ${bytesLabel}.`}</p>
      <div class="hero-line" aria-hidden="true">
        <CountUp class="hero-num" value={count} duration={1400} />
        <span class="hero-label">{countLabel}</span>
      </div>
      <div class="hero-line" aria-hidden="true">
        <CountUp class="hero-num2" value={bytes} duration={1400} format={byteFormat} />
        <span class="hero-label">{bytesLabel}</span>
      </div>
      {note ? <div class="hero-note">{note}</div> : null}
      {chips.length ? (
        <div class="hero-chips">
          {chips.map((c, i) => (
            <span key={c} class="chip" style={{ animationDelay: `${0.5 + 0.12 * i}s` }}>
              {c}
            </span>
          ))}
        </div>
      ) : null}
    </div>
  );
}
