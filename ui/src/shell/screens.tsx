// Which screen each step and overlay shows.
import type { VNode } from 'preact';
import type { BuildState } from '../state/buildState';
import type { ComparisonState } from '../state/comparisonState';
import type { GateState } from '../state/gateState';
import type { ScanState } from '../state/scanState';
import { Checklist } from '../screens/Checklist';
import { Apply } from '../screens/Apply';
import { Done } from '../screens/Done';
import { Import } from '../screens/Import';
import { LeaveCloud, type LeaveExit } from '../screens/LeaveCloud';
import { Plan } from '../screens/Plan';
import { Review } from '../screens/Review/Review';
import type { CloudService, Overlay, Step } from './nav';

/** What the shell hands the screens: the job states and the moves between steps. */
export interface ShellContext {
  scan: ScanState;
  comparison: ComparisonState;
  build: BuildState;
  gate: GateState;
  go(step: Step): void;
  leave(service: CloudService): void;
  openChecklist(): void;
  closeOverlay(): void;
  /** From the leave-a-cloud flow: on to Import, or over to the checklist. */
  leaveToImport(): void;
  leaveToChecklist(): void;
}

export type StepScreens = Record<Step, (shell: ShellContext) => VNode>;
export type OverlayScreens = Record<Overlay['kind'], (shell: ShellContext, overlay: Overlay) => VNode>;

export const STEP_SCREENS: StepScreens = {
  import: (shell) => (
<Import scan={shell.scan} next={() => shell.go('plan')} leave={shell.leave} />
  ),
  plan: (shell) => (
    <Plan
      scan={shell.scan}
      comparison={shell.comparison}
      back={() => shell.go('import')}
      review={() => shell.go('review')}
      skip={() => shell.go('apply')}
    />
  ),
  review: (shell) => (
    <Review counts={shell.comparison.counts} back={() => shell.go('plan')} finish={() => shell.go('apply')} />
  ),
  apply: (shell) => (
    <Apply build={shell.build} back={() => shell.go('review')} plan={() => shell.go('plan')} done={() => shell.go('done')} />
  ),
  done: (shell) => (
    <Done
      build={shell.build}
      gate={shell.gate.gate}
      sources={shell.scan.sources}
      startOver={() => shell.go('import')}
      openChecklist={shell.openChecklist}
    />
  ),
};

export const OVERLAY_SCREENS: OverlayScreens = {
  safe: (shell) => <Checklist gate={shell.gate.gate} refresh={shell.gate.refresh} close={shell.closeOverlay} />,
  leave: (shell, overlay) => {
    const exits: Record<LeaveExit, () => void> = {
      flow: shell.leaveToImport,
      gate: shell.leaveToChecklist,
      close: shell.closeOverlay,
    };
    return (
      <LeaveCloud
        service={overlay.kind === 'leave' ? overlay.service : 'google_photos'}
        sources={shell.scan.sources}
        buildDone={shell.build.status?.state === 'done'}
        scanRunning={shell.scan.running}
        addZips={shell.scan.addZips}
        addFolders={shell.scan.addFolders}
        startScan={shell.scan.start}
        exit={(how) => exits[how]()}
      />
    );
  },
};
