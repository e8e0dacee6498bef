import type { JSX } from 'preact';
import { ICON_SHAPES, type IconName } from './shapes';

export type { IconName };

interface IconProps {
  name: IconName;
  size?: number;
  class?: string;
}

/** A line icon in the current text colour, hidden from assistive technology. */
export function Icon({ name, size = 20, class: cls }: IconProps) {
  return (
    <svg
      class={cls ? `icon ${cls}` : 'icon'}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width={name === 'chevron' ? 2 : 1.8}
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {ICON_SHAPES[name].map(([tag, attrs], i) => {
        const Tag = tag as unknown as keyof JSX.IntrinsicElements;
        return <Tag key={i} {...(attrs as Record<string, string>)} />;
      })}
    </svg>
  );
}

/** The icon of a source by its kind. */
export function sourceIcon(kind: string): IconName {
  switch (kind) {
    case 'disk':
      return 'drive';
    case 'takeout_zip':
      return 'zip';
    case 'amazon':
    case 'icloud':
      return 'cloud';
    default:
      return 'folder';
  }
}

/** The paw mark: one pad and four toes. */
export function Paw({ size = 18, class: cls }: { size?: number; class?: string }) {
  return (
    <svg class={cls ? `paw ${cls}` : 'paw'} width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false">
      <g fill="currentColor">
        <ellipse cx="12" cy="15.5" rx="5.2" ry="4.4" />
        <ellipse cx="6" cy="9.5" rx="2.1" ry="2.65" />
        <ellipse cx="10" cy="6.5" rx="2.1" ry="2.65" />
        <ellipse cx="14" cy="6.5" rx="2.1" ry="2.65" />
        <ellipse cx="18" cy="9.5" rx="2.1" ry="2.65" />
      </g>
    </svg>
  );
}
