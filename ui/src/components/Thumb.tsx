import { memo } from 'preact/compat';
import { useEffect, useRef, useState } from 'preact/hooks';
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
  const [state, setState] = useState<'load' | 'ok' | 'err'>('load');
  const [reason, setReason] = useState<ThumbReason | null>(null);
  const current = useRef(url);
  current.current = url;
  useEffect(() => {
    setState('load');
    setReason(null);
  }, [url]);

  const onError = () => {
    setState('err');
    const asked = url;
    void thumbFailureReason(asked).then((r) => {
      if (current.current === asked) setReason(r);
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
          onLoad={() => setState('ok')}
          onError={onError}
        />
      )}
    </div>
  );
}

/** A thumbnail; drawn again only when its inputs change. */
export const Thumb = memo(ThumbView);
