import type { ComponentChildren } from 'preact';
import { Icon } from '../icons/Icon';
import { friendlyError } from '../lib/errors';
import { T } from '../lib/texts';

interface ErrorNoteProps {
  error: unknown;
  small?: boolean;
  children?: ComponentChildren; // extra actions such as "Try again"
}

/** A failure as a sentence, with the received text under "Details" when it was technical. */
export function ErrorNote({ error, small = false, children }: ErrorNoteProps) {
  const { text, detail } = friendlyError(error);
  return (
    <div class={small ? 'err err-note small' : 'err err-note'} role="alert">
      <div class="err-line">
        <Icon name="warning" size={small ? 14 : 16} />
        <span>{text}</span>
      </div>
      {detail !== null ? (
        <details>
          <summary>{T('Details')}</summary>
          <div class="err-detail mono">{detail}</div>
        </details>
      ) : null}
      {children ? <div class="actions">{children}</div> : null}
    </div>
  );
}
