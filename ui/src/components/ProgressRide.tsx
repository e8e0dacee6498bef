import { Paw } from '../icons/Icon';

interface ProgressRideProps {
  percent: number | null | undefined;
  label: string;
}

/** A wide progress bar with the paw riding its end; indeterminate without a percent. */
export function ProgressRide({ percent, label }: ProgressRideProps) {
  const known = typeof percent === 'number' && Number.isFinite(percent);
  const p = known ? Math.min(100, Math.max(0, percent)) : 0;
  return (
    <div class="ride">
      <div class="ride-track">
        <div
          class={known ? 'progress wide' : 'progress wide indet'}
          role="progressbar"
          aria-label={label}
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={known ? Math.round(p) : undefined}
        >
          <div class="bar" style={known ? { width: `${p}%` } : undefined} />
        </div>
        {/* The marker rides at the end of a box as wide as the fill, with the
            fill's own transition, so both engines keep it on the fill's end. */}
        {known ? (
          <span class="ride-head" style={{ width: `${p}%` }} aria-hidden="true">
            <span class="ride-paw">
              <Paw size={18} />
            </span>
          </span>
        ) : null}
      </div>
    </div>
  );
}
