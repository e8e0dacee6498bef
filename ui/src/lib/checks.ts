import type { VerifyCheck } from '../bridge/types';

/** A check passes with no problems (or an empty list of them) and an `ok` that is not false. */
export function checkPasses(check: VerifyCheck): boolean {
  const p = check.problems;
  const clean = Array.isArray(p) ? p.length === 0 : p === 0;
  return clean && check.ok !== false;
}
