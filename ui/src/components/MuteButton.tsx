import { useEffect, useState } from 'preact/hooks';
import { Icon } from '../icons/Icon';
import { onSoundChange, setSoundOn, soundOn } from '../lib/sound';
import { T } from '../lib/texts';

/** The sound switch; every mute button on the page follows the same setting. */
export function MuteButton() {
  const [on, setOn] = useState(soundOn);
  useEffect(() => onSoundChange(setOn), []);
  const label = on ? T('Mute sounds') : T('Turn sounds on');
  return (
    <button type="button" class="icon-btn" aria-label={label} title={label} aria-pressed={!on} onClick={() => setSoundOn(!on)}>
      <Icon name={on ? 'sound' : 'mute'} size={18} />
    </button>
  );
}
