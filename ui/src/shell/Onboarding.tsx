// The two-screen welcome of a first start, drawn over everything.
import { useEffect, useRef, useState } from 'preact/hooks';
import { Mascot } from '../art/Mascot';
import { Icon, type IconName } from '../icons/Icon';
import { play } from '../lib/sound';
import { T } from '../lib/texts';
import { trapTab } from '../lib/trapTab';

/** How the welcome was closed. */
export type OnboardingExit = 'skip' | 'later' | 'escape' | 'folder' | 'zips';

interface OnboardingProps {
  onClose(how: OnboardingExit): void;
}

type Row = readonly [IconName, string, string];

const PROMISES: readonly Row[] = [
  ['shield', 'Your originals are never touched.', 'I only read them. The new library is a checked copy.'],
  ['lock', 'Everything stays on this computer.', 'No uploads and no account.'],
  ['check', 'Every photo is accounted for.', 'You get proof that nothing went missing.'],
];

const SOURCES: readonly Row[] = [
  ['folder', 'Folders and disks', 'Pictures, old laptops, external drives.'],
  ['zip', 'Google Takeout zips', 'Add the zips just as they downloaded. No need to unzip.'],
  ['cloud', 'Amazon Photos or iCloud exports', 'The folder the download went into.'],
  ['drive', 'Read in place', 'Nothing is moved or changed while I look.'],
];

function Rows({ rows, class: cls }: { rows: readonly Row[]; class: string }) {
  return (
    <ul class={cls}>
      {rows.map(([icon, title, text]) => (
        <li key={icon}>
          <span class="badge">
            <Icon name={icon} size={16} />
          </span>
          <span>
            <b>{T(title)}</b> {T(text)}
          </span>
        </li>
      ))}
    </ul>
  );
}

export function Onboarding({ onClose }: OnboardingProps) {
  const [screen, setScreen] = useState<0 | 1>(0);
  const dialog = useRef<HTMLDivElement>(null);
  const focusMe = useRef<HTMLButtonElement>(null);
  const close = useRef(onClose);
  close.current = onClose;

  const turn = (to: 0 | 1) => {
    setScreen(to);
    play('whoosh');
  };
  const dismiss = (how: OnboardingExit) => {
    if (how === 'skip' || how === 'later' || how === 'escape') play('tick');
    close.current(how);
  };

  // Focus goes back where it was when the welcome goes away.
  useEffect(() => {
    const before = document.activeElement;
    return () => {
      if (before instanceof HTMLElement && before.isConnected) before.focus();
    };
  }, []);

  useEffect(() => {
    focusMe.current?.focus();
  }, [screen]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        dismiss('escape');
      } else if (e.key === 'ArrowRight' && screen === 0) {
        e.preventDefault();
        turn(1);
      } else if (e.key === 'ArrowLeft' && screen === 1) {
        e.preventDefault();
        turn(0);
      } else if (dialog.current) {
        trapTab(e, dialog.current, document.activeElement);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [screen]);

  const first = screen === 0;
  return (
    <div class="modal-backdrop">
      <div
        ref={dialog}
        class="modal onb"
        role="dialog"
        aria-modal="true"
        aria-labelledby="onb-title"
        aria-describedby="onb-lead"
      >
        <div class="onb-screen" key={screen}>
          <Mascot size={96} mood={first ? 'wave' : 'happy'} />
          <h2 id="onb-title">{first ? T("Hi, I'm Photo Marmix") : T('Add your photos')}</h2>
          <p class="lead" id="onb-lead">
            {first
              ? T('I gather your photos from folders, disks and exports, set the extra copies aside, and build one clean library sorted by date.')
              : T('Start with wherever your photos live. You can add more any time.')}
          </p>
          {first ? <Rows rows={PROMISES} class="onb-promise" /> : <Rows rows={SOURCES} class="onb-sources" />}
        </div>
        <div class="onb-dots" role="img" aria-label={T('Screen {a} of {b}', { a: screen + 1, b: 2 })}>
          <i class={first ? 'now' : undefined} />
          <i class={first ? undefined : 'now'} />
        </div>
        {first ? (
          <div class="actions">
            <button type="button" class="btn ghost" onClick={() => dismiss('skip')}>
              {T('Skip')}
            </button>
            <span class="grow" />
            <button type="button" class="btn primary" ref={focusMe} onClick={() => turn(1)}>
              {T('Next')} <Icon name="arrowRight" size={18} />
            </button>
          </div>
        ) : (
          <div class="actions">
            <button type="button" class="btn ghost" onClick={() => turn(0)}>
              {T('Back')}
            </button>
            <span class="grow" />
            <button type="button" class="btn ghost" onClick={() => dismiss('later')}>
              {T('Later')}
            </button>
            <button type="button" class="btn soft" onClick={() => dismiss('zips')}>
              {T('Add Takeout zips')}
            </button>
            <button type="button" class="btn primary" ref={focusMe} onClick={() => dismiss('folder')}>
              {T('Add a folder')}
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
