import type { ComponentChildren } from 'preact';
import { Mascot, type Mood } from '../art/Mascot';

interface EmptyStateProps {
  title: string;
  text?: string;
  mood?: Mood;
  size?: number;
  compact?: boolean;
  children?: ComponentChildren; // actions
}

export function EmptyState({ title, text, mood = 'wave', size = 72, compact = false, children }: EmptyStateProps) {
  return (
    <div class={compact ? 'empty-state compact' : 'empty-state'} role="status">
      <Mascot size={compact ? Math.min(size, 48) : size} mood={mood} />
      <div class="grow">
        <div class="empty-title">{title}</div>
        {text ? <p class="empty-text">{text}</p> : null}
        {children ? <div class="actions">{children}</div> : null}
      </div>
    </div>
  );
}
