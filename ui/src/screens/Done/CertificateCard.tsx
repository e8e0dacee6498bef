// The certificate of completeness: every file accounted for, what was found
// and set aside, and each source's share, as the certificate command counts.
import type { CertificateFigures } from '../../bridge/types';
import { Icon } from '../../icons/Icon';
import { certificateComplete } from '../../lib/cards';
import { formatCount, formatMoney, formatSize } from '../../lib/formats';
import { T } from '../../lib/texts';

export function CertificateCard({ figures }: { figures: CertificateFigures }) {
  const complete = certificateComplete(figures);
  const cents = figures.savings?.usd_per_year_cents ?? 0;
  const lines: Array<[string, string]> = [
    [T('Extra copies found'), formatCount(figures.duplicates_found)],
    [T('Proven copies'), formatCount(figures.proven_copies)],
    [T('Set aside'), formatCount(figures.set_aside)],
    [T('Space you can get back'), formatSize(figures.bytes_you_can_get_back)],
  ];
  if (cents > 0) lines.push([T('Cloud storage you can stop paying for'), T('{usd}/year (estimate)', { usd: formatMoney(cents) })]);
  return (
    <section class={complete ? 'card p5-cert complete' : 'card p5-cert'} aria-labelledby="p5-cert-title">
      <span class="p5-seal" aria-hidden="true">
        <Icon name="award" size={26} />
      </span>
      <h3 id="p5-cert-title">{T('Certificate of completeness')}</h3>
      <p class="p5-cert-big">
        {T('{n} files accounted for', { n: formatCount(figures.files_accounted_for) })}
        {' \u00b7 '}
        <b class={figures.lost === 0 ? 'p5-lost ok' : 'p5-lost bad'}>{T('{n} lost', { n: formatCount(figures.lost) })}</b>
      </p>
      <dl class="p5-cert-lines">
        {lines.map(([label, value]) => (
          <div key={label}>
            <dt>{label}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <ul class="p5-cert-src">
        {figures.sources.map((s) => {
          const whole = s.accounted === s.files;
          return (
            <li key={s.id} class={whole ? 'ok' : 'short'}>
              <Icon name={whole ? 'check' : 'warning'} size={16} />
              <b>{s.name}</b>
              <span class="small muted">
                {s.kind_label}
                {' \u00b7 '}
                {T('{a} of {b}', { a: formatCount(s.accounted), b: formatCount(s.files) })}
              </span>
            </li>
          );
        })}
      </ul>
      <p class="small muted p5-cert-foot">
        {figures.verified ? T('Every copy was read back and checked.') : T('Run verify to add the read-back check.')}
      </p>
    </section>
  );
}
