// The root view: the step the person is on, the job states every screen
// shares, the top bar, the erase banner, the stage and the welcome.
import { useEffect, useRef, useState } from 'preact/hooks';
import { play, preloadSounds } from '../lib/sound';
import { readKeyStrict } from '../lib/storage';
import { BuildStore } from '../state/buildState';
import { ComparisonStore } from '../state/comparisonState';
import { pageEnv, type StateEnv } from '../state/env';
import { GateStore } from '../state/gateState';
import { ScanStore } from '../state/scanState';
import { useStore } from '../state/store';
import { bannerExplanation } from './banner';
import { EraseBanner } from './EraseBanner';
import { installErrorLog } from './errorLog';
import { Footer } from './Footer';
import { Header } from './Header';
import { go, leaveToImport, openingStep, START, type CloudService, type Nav, type Overlay, type Step } from './nav';
import { markOnboarded, needsOnboarding } from './onboarding';
import { Onboarding, type OnboardingExit } from './Onboarding';
import { OVERLAY_SCREENS, STEP_SCREENS, type OverlayScreens, type ShellContext, type StepScreens } from './screens';

interface AppProps {
  env?: StateEnv;
  screens?: StepScreens;
  overlays?: OverlayScreens;
}

export function App({ env = pageEnv, screens = STEP_SCREENS, overlays = OVERLAY_SCREENS }: AppProps) {
  const [stores] = useState(() => ({
    scan: new ScanStore(env),
    comparison: new ComparisonStore(env),
    build: new BuildStore(env),
    gate: new GateStore(env),
  }));
  const scan = useStore(stores.scan);
  const comparison = useStore(stores.comparison);
  const build = useStore(stores.build);
  const gate = useStore(stores.gate);

  const [nav, setNavState] = useState<Nav>(START);
  const navNow = useRef(nav);
  const setNav = (next: Nav) => {
    navNow.current = next;
    setNavState(next);
  };

  // Whether the welcome shows; null until decided. A first click must not
  // land on the page just before the welcome covers it, so the page takes no
  // input until then. The local key, written whenever the welcome closes,
  // decides at once on every later start.
  const [welcome, setWelcome] = useState<boolean | null>(() => (readKeyStrict('pm.onboarded') === '1' ? false : null));
  const decided = useRef(welcome !== null);

  useEffect(() => {
    const all = [stores.scan, stores.comparison, stores.build, stores.gate];
    for (const s of all) s.start();
    preloadSounds();
    let live = true;
    if (!decided.current)
      void needsOnboarding().then((show) => {
        if (live) setWelcome(show);
      });
    const uninstall = installErrorLog();
    return () => {
      live = false;
      uninstall();
      for (const s of all) s.stop();
    };
  }, [stores]);

  // The opening step, once, when the first build status has answered.
  const opened = useRef(false);
  useEffect(() => {
    if (!build.ready || opened.current) return;
    opened.current = true;
    const step = openingStep(build.status);
    if (step !== navNow.current.step) setNav({ step, overlay: null, back: false });
  }, [build.ready]);

  // The gate is asked again whenever the build's state becomes none or done.
  const buildPhase = build.status?.state ?? null;
  const lastPhase = useRef(buildPhase);
  useEffect(() => {
    if (buildPhase === lastPhase.current) return;
    lastPhase.current = buildPhase;
    if (buildPhase === null || buildPhase === 'done') void gate.refresh();
  }, [buildPhase]);

  const moveTo = (step: Step) => {
    const move = go(navNow.current, step);
    setNav(move.nav);
    if (move.sound) play(move.sound);
  };
  const open = (overlay: Overlay) => {
    setNav({ ...navNow.current, overlay });
    play('whoosh');
  };

  const shell: ShellContext = {
    scan,
    comparison,
    build,
    gate,
    go: moveTo,
    leave: (service: CloudService) => open({ kind: 'leave', service }),
    openChecklist: () => open({ kind: 'safe' }),
    closeOverlay: () => setNav({ ...navNow.current, overlay: null }),
    leaveToImport: () => setNav(leaveToImport(navNow.current)),
    leaveToChecklist: () => setNav({ ...navNow.current, overlay: { kind: 'safe' } }),
  };

  const closeWelcome = (how: OnboardingExit) => {
    setWelcome(false);
    markOnboarded();
    if (how === 'folder') void scan.addFolders();
    else if (how === 'zips') void scan.addZips();
  };

  const explanation = bannerExplanation({ step: nav.step, status: build.status, receipt: build.receipt, gate: gate.gate });
  const checklistLink = nav.overlay?.kind === 'safe' ? null : shell.openChecklist;
  const screen = nav.overlay ? overlays[nav.overlay.kind](shell, nav.overlay) : screens[nav.step](shell);
  const reviewing = nav.step === 'review' && !nav.overlay;

  return (
    <div class={reviewing ? 'app is-review' : 'app'} inert={welcome === null} aria-busy={welcome === null || undefined}>
      <Header step={nav.step} onBrand={() => moveTo('import')} />
      {explanation !== null ? <EraseBanner explanation={explanation} onChecklist={checklistLink} /> : null}
      <main class={nav.back ? 'stage back' : 'stage'} key={`${nav.overlay?.kind ?? 'step'}:${nav.step}`}>
        {screen}
      </main>
      <Footer />
      {welcome && !build.status ? <Onboarding onClose={closeWelcome} /> : null}
    </div>
  );
}
