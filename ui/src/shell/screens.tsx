// Which screen each step and overlay shows. A step or overlay without an
// entry is not in this build yet: the step bar still names it, but nothing
// moves there.
import type { VNode } from 'preact';
import type { BuildState } from '../state/buildState';
import type { ComparisonState } from '../state/comparisonState';
import type { GateState } from '../state/gateState';
import type { ScanState } from '../state/scanState';
import { Apply } from '../screens/Apply';
import { Done } from '../screens/Done';
import { Import } from '../screens/Import';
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

export type StepScreens = Partial<Record<Step, (shell: ShellContext) => VNode>>;
export type OverlayScreens = Partial<Record<Overlay['kind'], (shell: ShellContext, overlay: Overlay) => VNode>>;

export const STEP_SCREENS: StepScreens = {
  import: (shell) => (
    <Import
      scan={shell.scan}
      next={STEP_SCREENS.plan ? () => shell.go('plan') : undefined}
      leave={OVERLAY_SCREENS.leave ? shell.leave : undefined}
    />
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
      startOver={() => shell.go('import')}
      openChecklist={OVERLAY_SCREENS.safe ? shell.openChecklist : undefined}
    />
  ),
};

export const OVERLAY_SCREENS: OverlayScreens = {};
