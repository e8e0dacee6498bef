import { Icon } from '../icons/Icon';
import { T } from '../lib/texts';

interface EraseBannerProps {
  explanation: string;
  /** Shown unless the checklist is already open. */
  onChecklist: (() => void) | null;
}

export function EraseBanner({ explanation, onChecklist }: EraseBannerProps) {
  return (
    <div class="erase-banner" role="status">
      <Icon name="warning" size={15} />
      <b>{T('Not safe to erase your sources yet.')}</b>
      <span>{explanation}</span>
      {onChecklist ? (
        <button type="button" class="banner-link" onClick={onChecklist}>
          {T('See the checklist')}
        </button>
      ) : null}
    </div>
  );
}
