import { memo } from 'preact/compat';
import { useState } from 'preact/hooks';
import { thumbFailureReason, thumbUrl, type ThumbReason } from '../bridge/urls';
import { Icon } from '../icons/Icon';
import { T } from '../lib/texts';

const REASONS: Record<ThumbReason, string> = {
  // The host decodes HEIC with libheif: a missing HEVC decoder plugin is the usual cause.
  heicCodecMissing: "HEIC preview needs libheif's HEVC decoder",
  codecMissing: 'No preview on this computer',
};

interface ThumbProps {
  fileId: number;
  large?: boolean;
  alt?: string;
  extension?: string;
  version?: string | null;
}

function ThumbView({ fileId, large = false, alt = '', extension, version }: ThumbProps) {
  const url = thumbUrl(fileId, large, version);
  // What happened to which address: a picture from the cache can load before
  // any effect runs, so the outcome is tied to its address rather than reset
  // after a change (which would hide a picture that had already loaded).
  const [seen, setSeen] = useState<{ url: string; state: 'ok' | 'err'; reason: ThumbReason | null } | null>(null);
  const state = seen?.url === url ? seen.state : 'load';
  const reason = seen?.url === url ? seen.reason : null;

  const onError = () => {
    const asked = url;
    setSeen({ url: asked, state: 'err', reason: null });
    void thumbFailureReason(asked).then((r) => {
      setSeen((s) => (s?.url === asked && s.state === 'err' ? { ...s, reason: r } : s));
    });
  };

  const why = reason ? T(REASONS[reason]) : null;
  return (
    <div class={`pthumb ${state}`}>
      {state === 'err' ? (
        <div class="pthumb-none" title={why ?? T('No preview')}>
          <Icon name="picture" size={26} />
          <b>{extension || T('No preview')}</b>
          {why ? <span class="pthumb-why">{why}</span> : null}
        </div>
      ) : (
        <img
          src={url}
          alt={alt}
          loading="lazy"
          decoding="async"
          draggable={false}
          onLoad={() => setSeen({ url, state: 'ok', reason: null })}
          onError={onError}
        />
      )}
    </div>
  );
}

/** A thumbnail; drawn again only when its inputs change. */
export const Thumb = memo(ThumbView);
