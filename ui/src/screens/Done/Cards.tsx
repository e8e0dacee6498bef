// The cards under the receipt: the certificate beside the card maker, then the
// life map, whose "Make it a card" turns the maker to the map of its year.
import { useEffect, useState } from 'preact/hooks';
import { safetyCommands } from '../../bridge/commands';
import type { CertificateFigures } from '../../bridge/types';
import type { CardKind } from '../../lib/cards';
import { CertificateCard } from './CertificateCard';
import { LifeMapCard } from './LifeMapCard';
import { ShareCard } from './ShareCard';

export function DoneCards({ planIds }: { planIds: readonly string[] }) {
  const [figures, setFigures] = useState<CertificateFigures | null>(null);
  const [ask, setAsk] = useState<{ kind: CardKind; turn: number }>({ kind: 'receipt', turn: 0 });
  const [year, setYear] = useState<number | null>(null);
  const plans = planIds.join('\n');
  useEffect(() => {
    let live = true;
    safetyCommands.certificate([...planIds]).then(
      (reply) => {
        const c = (reply as { certificate?: CertificateFigures }).certificate;
        if (live && c) setFigures(c);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [plans]);

  return (
    <>
      <div class={figures ? 'p5-cards' : 'p5-cards one'}>
        {figures ? <CertificateCard figures={figures} /> : null}
        <ShareCard planIds={planIds} year={year} kind={ask.kind} turn={ask.turn} />
      </div>
      <LifeMapCard
        makeCard={(y) => {
          setYear(y);
          setAsk((a) => ({ kind: 'life_map', turn: a.turn + 1 }));
        }}
      />
    </>
  );
}
