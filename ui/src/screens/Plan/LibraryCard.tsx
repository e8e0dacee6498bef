// Where the new library goes: the chosen folder, why a folder is refused,
// the space plan for it, a disk that is short of room and a disk shared with
// a source.
import { CountUp } from '../../components/CountUp';
import { ErrorNote } from '../../components/ErrorNote';
import type { SpacePlan } from '../../bridge/types';
import { Icon } from '../../icons/Icon';
import { aboutDuration, baseName, formatSize } from '../../lib/formats';
import { T } from '../../lib/texts';
import { moreRoom, namesLibrary, refusalSentence, shortOfRoom, spaceBarPercent } from './space';

interface LibraryCardProps {
  plan: SpacePlan | null;
  busy: boolean;
  choiceError: string | null;
  choose(): void;
}

function Row({ label, children }: { label: string; children: preact.ComponentChildren }) {
  return (
    <div class="space-row">
      <span class="space-label">{label}</span>
      <span class="space-num">{children}</span>
    </div>
  );
}

export function LibraryCard({ plan, busy, choiceError, choose }: LibraryCardProps) {
  const named = namesLibrary(plan);
  const short = shortOfRoom(plan);
  const refusal = choiceError ?? (plan?.library_error ? refusalSentence(plan.library_error) : null);
  const shared = named && plan.library_ok ? plan.shared_disk : null;
  return (
    <section class="card space" aria-label={T('Your new library')}>
      <div class="space-head">
        <h3>{T('Your new library')}</h3>
        <span class="grow" />
        <button type="button" class="btn soft small" disabled={busy} onClick={choose}>
          <Icon name="folder" size={16} />
          {named ? T('Change folder') : T('Choose a folder')}
        </button>
      </div>

      {named ? (
        <div class="lib-path">
          <Icon name="folder" />
          <div class="lib-name">
            <b>{baseName(plan.library)}</b>
            <span class="mono" title={plan.library}>
              {plan.library}
            </span>
          </div>
          {plan.library_ok ? (
            <span class="lib-ready">
              <Icon name="check" size={16} />
              {T('Ready')}
            </span>
          ) : null}
        </div>
      ) : (
        <p class="muted">
          {T('Pick an empty folder on a disk with room. Your photos are copied there; the originals stay where they are.')}
        </p>
      )}

      {refusal !== null ? <ErrorNote error={refusal} /> : null}

      {plan ? (
        <div class="space-rows">
          <Row label={T('Library size')}>{formatSize(plan.output_bytes)}</Row>
          <Row label={T('Set Aside folder')}>{formatSize(plan.recovery_bytes)}</Row>
          <Row label={T('Space needed at the peak')}>
            <CountUp value={plan.peak_bytes} duration={700} format={formatSize} />
          </Row>
          <Row label={T('Free on that disk')}>{plan.free_bytes === null ? '\u2014' : formatSize(plan.free_bytes)}</Row>
        </div>
      ) : null}

      {named && plan.free_bytes !== null ? (
        <div
          class={short ? 'space-bar short' : 'space-bar'}
          role="img"
          aria-label={T('{a} needed of {b} free', { a: formatSize(plan.peak_bytes), b: formatSize(plan.free_bytes) })}
        >
          <div class="space-fill" style={{ width: `${spaceBarPercent(plan)}%` }} />
        </div>
      ) : null}

      {shared ? (
        <div class="info-box">
          <Icon name="drive" size={18} />
          <span>
            {T(
              "This folder is on the same disk as \u201c{source}\u201d. That disk will read your photos and write your new library by turns, which adds {time} to the build. If you have another disk with room, such as an empty USB disk or this computer's own disk, choosing a folder there makes it faster. You can also go ahead as it is.",
              { source: shared.source, time: durationText(shared.extra_secs) },
            )}
          </span>
        </div>
      ) : null}

      {short ? (
        <div class="warn-box" role="alert">
          <Icon name="warning" size={18} />
          <span>
            {T('Not enough room: you need {need} and that disk has {free}. Pick a bigger disk, or make {more} more room on it.', {
              need: formatSize(plan!.peak_bytes),
              free: formatSize(plan!.free_bytes ?? 0),
              more: formatSize(moreRoom(plan!)),
            })}
          </span>
        </div>
      ) : null}
    </section>
  );
}

function durationText(seconds: number): string {
  const d = aboutDuration(seconds);
  return T(d.text, d.values);
}
