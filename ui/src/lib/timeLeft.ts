// Time left from progress samples: the rate over the last 30 seconds, so a
// slow start or a burst of small files does not skew the estimate for long.

interface Sample {
  at: number;
  done: number;
}

const WINDOW_MS = 30_000;

export class TimeLeftEstimator {
  private samples: Sample[] = [];
  private key: unknown = undefined;

  constructor(private readonly now: () => number = () => performance.now()) {}

  /** Seconds left, or null while there is no estimate. */
  update(done: number, total: number, key: unknown, running: boolean): number | null {
    if (!running) {
      this.samples = [];
      return null;
    }
    if (key !== this.key) {
      this.samples = [];
      this.key = key;
    }
    const sample = { at: this.now(), done };
    const prev = this.samples[this.samples.length - 1];
    if (prev && done < prev.done) this.samples = [sample];
    else this.samples = [...this.samples.filter((s) => sample.at - s.at <= WINDOW_MS), sample];

    if (this.samples.length < 2 || !(total > 0)) return null;
    const first = this.samples[0];
    const span = (sample.at - first.at) / 1000;
    const progress = sample.done - first.done;
    if (span < 3 || !(progress > 0)) return null;
    return Math.max(0, (total - sample.done) / (progress / span));
  }
}

export function showPlayOffer(seconds: number | null | undefined, running: boolean, done: boolean): boolean {
  return running && !done && typeof seconds === 'number' && Number.isFinite(seconds) && seconds > 60;
}
