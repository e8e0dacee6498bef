// Whether the "not safe to erase" banner shows, and what it explains.
import type { ApplyStatus, GateStatus, Receipt } from '../bridge/types';
import { E, T } from '../lib/texts';
import type { Step } from './nav';

export interface BannerInput {
  step: Step;
  status: ApplyStatus | null;
  receipt: Pick<Receipt, 'verified'> | null;
  gate: GateStatus | null;
}

/** Safe means: the gate says so when it is known, else a finished build whose receipt is verified. */
export function sourcesSafe({ status, receipt, gate }: BannerInput): boolean {
  if (gate) return gate.safe === true;
  return status?.state === 'done' && receipt?.verified === true;
}

/** The banner's explanation, or null when no banner shows. */
export function bannerExplanation(input: BannerInput): string | null {
  const { step, status, gate } = input;
  if (!status && step !== 'apply' && step !== 'done') return null;
  if (sourcesSafe(input)) return null;
  if (gate?.explanation) return E(gate.explanation);
  if (status?.state === 'done') return T('Run verify on the last step to check the new library first.');
  if (status) return T("The new library isn't finished yet.");
  return T("Your new library hasn't been built yet.");
}
