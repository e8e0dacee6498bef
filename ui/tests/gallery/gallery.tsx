// A test-only page showing every token, picture, icon and shared component,
// so the browser test can look at them together at each width and scheme.
import { render, type ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import '../../src/styles/index.css';
import './gallery.css';
import { AlbumScene, TidyPicture } from '../../src/art/AlbumScene';
import { Confetti } from '../../src/art/Confetti';
import { Logo, Mascot, type Mood } from '../../src/art/Mascot';
import { Sparks } from '../../src/art/Sparks';
import { CountUp } from '../../src/components/CountUp';
import { EmptyState } from '../../src/components/EmptyState';
import { ErrorNote } from '../../src/components/ErrorNote';
import { FindChips } from '../../src/components/FindChips';
import { HeroCount } from '../../src/components/HeroCount';
import { MuteButton } from '../../src/components/MuteButton';
import { ProgressRide } from '../../src/components/ProgressRide';
import { Thumb } from '../../src/components/Thumb';
import { Toast } from '../../src/components/Toast';
import { Icon, Paw, sourceIcon } from '../../src/icons/Icon';
import { ICON_SHAPES, type IconName } from '../../src/icons/shapes';
import { baseName, formatCount, formatSize, timeLeftText } from '../../src/lib/formats';
import { markScreenRows, SCREENS } from './screens';

const TOKENS = [
  'bg', 'surface', 'text', 'muted', 'mask', 'cream', 'accent', 'accent-ink', 'accent-text',
  'ok', 'ok-ink', 'danger', 'danger-ink', 'focus', 'border', 'border-strong', 'fill',
];
const MOODS: Mood[] = ['idle', 'busy', 'wave', 'happy', 'perk', 'cheer'];

function Section({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="g-section" data-section={title}>
      <h2 class="g-title">{title}</h2>
      {children}
    </section>
  );
}

const SOURCES = [
  { id: 1, path: '/home/ana/Pictures', kind: 'folder', read_only: false, files: 12840, placeholders: 0, packages: 0 },
  { id: 2, path: '/media/ana/Old laptop backup disk with a rather long name', kind: 'disk', read_only: false, files: 40210, placeholders: 0, packages: 0 },
  { id: 3, path: '/home/ana/Downloads/takeout-20240101T000000Z-001.zip', kind: 'takeout_zip', read_only: false, files: 3120, placeholders: 0, packages: 0 },
  { id: 4, path: '/home/ana/iCloud Photos/very/deep/folder/structure/that/keeps/going/and/going/until/it/must/be/cut', kind: 'icloud', read_only: true, files: 980, placeholders: 12, packages: 1 },
];
const KIND_TAG: Record<string, string> = {
  folder: 'Folder',
  disk: 'Disk',
  takeout_zip: 'Google Takeout zips',
  takeout_folder: 'Google Takeout folder',
  amazon: 'Amazon Photos',
  icloud: 'iCloud',
};

function Gallery() {
  const [seg, setSeg] = useState('events');
  const [sw, setSw] = useState(true);
  return (
    <div class="app">
      <header class="topbar" data-no-overlap="topbar">
        <button type="button" class="brand" aria-label="Photo Marmix, go to Import">
          <Logo size={26} />
          Photo Marmix
        </button>
        <ol class="stepper" aria-label="Steps" data-no-overlap="stepper">
          {['Import', 'Plan', 'Review', 'Apply', 'Done'].map((s, i) => (
            <li key={s} class={i < 2 ? 'done' : i === 2 ? 'now' : ''} aria-current={i === 2 ? 'step' : undefined}>
              <span class="step-n">{i < 2 ? '✓' : i + 1}</span>
              {s}
            </li>
          ))}
        </ol>
        <div class="top-right" data-no-overlap="top-right">
          <span class="safe-pill">
            <Icon name="shield" size={14} />
            Originals are never touched
          </span>
          <MuteButton />
        </div>
      </header>
      <div class="erase-banner" role="status">
        <Icon name="warning" size={15} />
        <b>Not safe to erase your sources yet.</b>
        <span>The new library isn't finished yet.</span>
        <button type="button" class="banner-link">See the checklist</button>
      </div>
      <main class="stage">
        <div class="page">
          <div class="page-head" data-no-overlap="page-head">
            <Mascot size={84} mood="wave" />
            <div>
              <h1>Bring your photos home</h1>
              <p>Add folders, disks, Google Takeout zips and Amazon or iCloud exports. I only read them.</p>
            </div>
          </div>

          <Section title="Tokens">
            <div class="g-swatches" data-no-overlap="swatches">
              {TOKENS.map((t) => (
                <div key={t} class="g-swatch">
                  <i class={`g-chip g-tok-${t}`} />
                  <code>--qv-{t}</code>
                </div>
              ))}
            </div>
            <div class="g-type">
              <div class="g-h34">Full-screen title 34</div>
              <div class="g-h28">Screen title 28</div>
              <div class="g-h22">Dialog title 22</div>
              <div class="g-h20">Section title 20</div>
              <p>
                Body text at the web view's default size. <span class="muted">Muted secondary text.</span>{' '}
                <span class="small">Small text 12.</span> <code>/mono/path/IMG_0001.HEIC</code>
              </p>
            </div>
          </Section>

          <Section title="Buttons">
            <div class="actions" data-no-overlap="buttons">
              <button type="button" class="btn primary big glow">
                Scan <Icon name="arrowRight" size={18} />
              </button>
              <button type="button" class="btn primary">Primary</button>
              <button type="button" class="btn soft">Soft</button>
              <button type="button" class="btn ghost">
                <Icon name="plus" size={18} />
                Ghost
              </button>
              <button type="button" class="btn primary small">Small</button>
              <button type="button" class="btn primary" disabled>
                Disabled
              </button>
              <button type="button" class="icon-btn" aria-label="Close" title="Close">
                <Icon name="close" />
              </button>
            </div>
            <div class="actions" data-no-overlap="controls">
              <div class="seg" role="group" aria-label="Layout">
                {['month', 'events'].map((v) => (
                  <button key={v} type="button" class={seg === v ? 'on' : ''} onClick={() => setSeg(v)}>
                    {v === 'month' ? 'By month' : 'By event'}
                    <small>{v === 'month' ? '2019/07' : '2019/Trip to Oslo'}</small>
                  </button>
                ))}
              </div>
              <button type="button" class={sw ? 'switch on' : 'switch'} role="switch" aria-checked={sw} aria-label="AI names" onClick={() => setSw(!sw)} />
              <button type="button" class="switch" role="switch" aria-checked={false} aria-label="Off" />
            </div>
          </Section>

          <Section title="Cards and figures">
            <div class="stats" data-no-overlap="stats">
              <div class="stat">
                <div class="stat-num">{formatCount(57150)}</div>
                <div class="stat-note">files found</div>
              </div>
              <div class="stat warn">
                <div class="stat-num">312</div>
                <div class="stat-note">need a look</div>
              </div>
              <div class="stat">
                <div class="stat-num">{formatSize(412_000_000_000)}</div>
                <div class="stat-note">read</div>
              </div>
            </div>
            <div class="hero-stats" data-no-overlap="heroes">
              <div class="hero">
                <span class="badge">
                  <Icon name="layers" />
                </span>
                <div class="hero-n">18,204</div>
                <div class="muted">extra copies</div>
              </div>
              <div class="hero ok">
                <span class="badge">
                  <Icon name="shield" />
                </span>
                <div class="hero-n">38,946</div>
                <div class="muted">photos kept</div>
              </div>
            </div>
            <HeroCount
              count={57150}
              countLabel="photos and videos"
              bytes={412_300_000_000}
              bytesLabel="looked through"
              note="Every one of them stays where it is."
              chips={['18,204 copies', '1,120 bursts', '340 resaved', '96 screenshots']}
              icon="picture"
            />
            <div class="card">
              <h3>Card title</h3>
              <p class="muted">
                A card on the surface with a soft border. Counting: <CountUp value={4096} />
              </p>
            </div>
          </Section>

          <Section title="Notes">
            <ErrorNote error="Permission denied (os error 13)">
              <button type="button" class="btn soft small">Try again</button>
            </ErrorNote>
            <ErrorNote error="A scan is already running." small />
            <div class="warn-box">
              <Icon name="warning" size={16} />
              Some files could not be read.
            </div>
            <div class="info-box">
              <Icon name="info" size={16} />
              The library goes on the same disk as a source, which adds about 5 minutes to the build.
            </div>
            <EmptyState title="No photos or videos found" text="I looked through every source and found nothing to bring home." mood="idle">
              <button type="button" class="btn soft small">Add another folder</button>
            </EmptyState>
            <EmptyState title="Nothing here yet" text="A compact empty state." compact />
            <div class="actions" data-no-overlap="tags">
              <span class="tag">Folder</span>
              <span class="tag ro">
                <Icon name="lock" size={11} />
                Read-only
              </span>
              <span class="chip">IMG_2041.JPG</span>
              <span class="chip diff">4032 × 3024</span>
              <span class="chip warn">truncated</span>
              <span class="chip badge">Live photo</span>
            </div>
            <FindChips message={{ key: 1, text: '4,000 files found!' }} />
            <div class="g-toast-box">
              <Toast message={{ key: 1, text: 'Card saved' }} />
            </div>
          </Section>

          <Section title="Progress">
            <div class="progress">
              <div class="bar g-w-40" />
            </div>
            <div class="progress indet">
              <div class="bar" />
            </div>
            <ProgressRide percent={62} label="Scan progress" />
            <ProgressRide percent={null} label="Scan progress" />
            <div class="meter-row">
              <span>12,840 files seen, 9,310 read</span>
              <span>41.2 GB of 96.0 GB</span>
              <span>182 MB/s</span>
              <span class="eta">{timeLeftText(7500)}</span>
            </div>
          </Section>

          <Section title="Thumbnails">
            <div class="g-thumbs" data-no-overlap="thumbs">
              <Thumb fileId={3} alt="A photo" />
              <Thumb fileId={1} extension="JPG" />
              <Thumb fileId={2} extension="HEIC" />
              <Thumb fileId={4} />
            </div>
          </Section>

          <Section title="Mascot">
            <div class="g-row" data-no-overlap="moods">
              {MOODS.map((m) => (
                <figure key={m} class="g-fig">
                  <Mascot size={96} mood={m} />
                  <figcaption>{m}</figcaption>
                </figure>
              ))}
            </div>
            <div class="g-row" data-no-overlap="sizes">
              <Mascot size={40} />
              <Mascot size={140} mood="happy" />
              <Logo size={26} />
              <Logo size={64} class="about-icon" />
              <Paw size={18} />
              <TidyPicture kind="portrait" />
              <TidyPicture kind="sunset" />
              <TidyPicture kind="film" />
              <TidyPicture kind="album" />
            </div>
          </Section>

          <Section title="Album scene">
            <div class="g-row" data-no-overlap="scenes">
              <AlbumScene form="scan" width={240} />
              <AlbumScene form="compare" width={240} />
              <AlbumScene form="sort" width={240} />
            </div>
            <div class="g-burst">
              <Sparks n={10} x={30} y={50} />
              <Sparks n={1} x={70} y={50} />
              <Confetti />
            </div>
          </Section>

          <Section title="Icons">
            <div class="g-icons" data-no-overlap="icons">
              {(Object.keys(ICON_SHAPES) as IconName[]).map((n) => (
                <div key={n} class="g-icon">
                  <Icon name={n} />
                  <span>{n}</span>
                </div>
              ))}
            </div>
          </Section>

          <Section title="Dialogs">
            <div class="g-dialogs" data-no-overlap="dialogs">
              <div class="modal onb" role="dialog" aria-modal="true" aria-labelledby="g-onb-title">
                <div class="onb-screen">
                  <Mascot size={96} mood="wave" />
                  <h2 id="g-onb-title">Hi, I'm Photo Marmix</h2>
                  <p class="lead">
                    I gather your photos from folders, disks and exports, set the extra copies aside, and build one clean library sorted by date.
                  </p>
                  <ul class="onb-promise">
                    {(
                      [
                        ['shield', 'Your originals are never touched.', 'I only read them. The new library is a checked copy.'],
                        ['lock', 'Everything stays on this computer.', 'No uploads and no account.'],
                        ['check', 'Every photo is accounted for.', 'You get proof that nothing went missing.'],
                      ] as const
                    ).map(([icon, title, text]) => (
                      <li key={icon}>
                        <span class="badge">
                          <Icon name={icon} size={16} />
                        </span>
                        <span>
                          <b>{title}</b> {text}
                        </span>
                      </li>
                    ))}
                  </ul>
                </div>
                <div class="onb-dots" role="img" aria-label="Screen 1 of 2">
                  <i class="now" />
                  <i />
                </div>
                <div class="actions">
                  <button type="button" class="btn ghost">Skip</button>
                  <span class="grow" />
                  <button type="button" class="btn primary">
                    Next <Icon name="arrowRight" size={18} />
                  </button>
                </div>
              </div>
              <div class="about" role="dialog" aria-modal="true" aria-labelledby="g-about-title">
                <button type="button" class="icon-btn about-x" aria-label="Close">
                  <Icon name="close" size={18} />
                </button>
                <div class="about-head">
                  <Logo size={64} class="about-icon" />
                  <div>
                    <h2 id="g-about-title">Photo Marmix</h2>
                    <div class="about-version">Version 0.9.1</div>
                  </div>
                </div>
                <div class="about-row">
                  <button type="button" class="btn soft small">Check for updates</button>
                  <button type="button" class="btn soft small">Export diagnostics</button>
                </div>
                <ul class="credits">
                  <li>Share-card font: Nunito, SIL Open Font License 1.1</li>
                  <li>World map outline: Natural Earth 1:110m land, public domain</li>
                </ul>
              </div>
            </div>
          </Section>

          <Section title="Import">
            <button type="button" class="p5-leave-card">
              <span class="p5-leave-ic">
                <Icon name="cloud" size={24} />
              </span>
              <span class="p5-leave-main">
                <b>Leaving Google Photos?</b>
                <span>Export with Takeout, bring it all home, see proof that every photo made it and what you can stop paying.</span>
              </span>
              <Icon name="arrowRight" />
            </button>
            <button type="button" class="p5-leave-alt">
              Leaving Amazon Photos? <Icon name="arrowRight" size={14} />
            </button>
            <ul class="src-list" aria-label="Sources">
              <li class="src empty">
                <Mascot size={56} mood="wave" />
                No photos added yet. Add a folder, a disk or your Google Takeout zips, and I'll start looking.
              </li>
              {SOURCES.map((s) => (
                <li key={s.id} class="src" data-no-overlap={`src-${s.id}`}>
                  <span class="badge src-icon">
                    <Icon name={sourceIcon(s.kind)} />
                  </span>
                  <div class="src-main">
                    <div class="src-title">
                      <span class="src-name">{baseName(s.path)}</span>
                      <span class="tag">{KIND_TAG[s.kind]}</span>
                      {s.read_only ? (
                        <span class="tag ro" title="Cloud-synced or holds a library package: only ever read">
                          <Icon name="lock" size={11} />
                          Read-only
                        </span>
                      ) : null}
                    </div>
                    <div class="src-path mono" title={s.path}>
                      {s.path}
                    </div>
                  </div>
                  <div class="src-stats">
                    <span>{formatCount(s.files)} files</span>
                    {s.placeholders ? <span>{s.placeholders} not downloaded</span> : null}
                  </div>
                </li>
              ))}
            </ul>
            <div class="actions" data-no-overlap="import-actions">
              <button type="button" class="btn ghost">
                <Icon name="plus" size={18} />
                Add folder
              </button>
              <button type="button" class="btn ghost">
                <Icon name="zip" size={18} />
                Add Takeout zip
              </button>
              <span class="grow" />
              <button type="button" class="btn primary big">Scan again</button>
              <button type="button" class="btn primary big">See the plan</button>
            </div>
            <div class="card scan-meter" aria-live="polite">
              <ProgressRide percent={43} label="Scan progress" />
              <FindChips message={{ key: 2, text: '2 GB looked through' }} />
              <div class="meter-row">
                <span>2,500 files seen, 2,100 read</span>
                <span>2.1 GB of 4.9 GB</span>
                <span>96 MB/s</span>
                <span class="eta">about 3 minutes left</span>
              </div>
              <div class="small mono">Reading Pictures</div>
            </div>
          </Section>
        </div>
      </main>
      <footer class="app-foot">
        <button type="button" class="about-link">
          <Icon name="info" size={14} />
          About Photo Marmix
        </button>
      </footer>
    </div>
  );
}

const screen = new URLSearchParams(location.search).get('screen');
const Screen = screen ? SCREENS[screen] : undefined;
if (Screen) {
  render(
    <div class={screen!.startsWith('review') ? 'app is-review' : 'app'}>
      <main class="stage">
        <Screen />
      </main>
    </div>,
    document.getElementById('root')!,
  );
  markScreenRows();
  // Games and dialogs draw their rows once their answers arrive.
  new MutationObserver(markScreenRows).observe(document.getElementById('root')!, { childList: true, subtree: true });
} else {
  render(<Gallery />, document.getElementById('root')!);
}
