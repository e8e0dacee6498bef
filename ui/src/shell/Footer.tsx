// The window's foot: the link to the About dialog on every screen. The
// credit lines are asked once per page, on the first opening, and kept here.
import { useRef, useState } from 'preact/hooks';
import { organizeCommands } from '../bridge/commands';
import { Icon } from '../icons/Icon';
import { play } from '../lib/sound';
import { T } from '../lib/texts';
import { About } from './About';

export function Footer() {
  const [open, setOpen] = useState(false);
  const [credits, setCredits] = useState<string[] | null>(null);
  const asked = useRef(false);
  const link = useRef<HTMLButtonElement>(null);

  const show = () => {
    play('tick');
    setOpen(true);
    if (asked.current) return;
    asked.current = true;
    organizeCommands.attributions().then(
      (lines) => setCredits(Array.isArray(lines) ? lines.filter((l): l is string => typeof l === 'string') : []),
      () => setCredits([]),
    );
  };
  const hide = () => {
    setOpen(false);
    link.current?.focus();
  };

  return (
    <footer class="app-foot">
      <button ref={link} type="button" class="about-link" aria-haspopup="dialog" onClick={show}>
        <Icon name="info" size={13} />
        {T('About, updates and help')}
      </button>
      {open ? <About credits={credits} onClose={hide} /> : null}
    </footer>
  );
}
