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
        {known ? (
          <span class="ride-paw" style={{ left: `${p}%` }} aria-hidden="true">
            <Paw size={18} />
          </span>
        ) : null}
      </div>
    </div>
  );
}
