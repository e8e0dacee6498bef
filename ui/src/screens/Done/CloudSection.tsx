// The Done step's section for leaving a cloud service: shown only once the
// proof for the chosen export answers, and always for the newest choice.
import { useEffect, useState } from 'preact/hooks';
import { safetyCommands } from '../../bridge/commands';
import type { SourceEntry } from '../../bridge/types';
import { Icon } from '../../icons/Icon';
import { CloudProof } from '../CloudProof';
import { readLeave, storeLeave, type ChosenPlans } from '../LeaveCloud/rules';
import { candidatesKey, chooseCloud, cloudHeading, leaveWithPlans, primaryPlanGroup, type CloudChoice } from './cloud';

interface CloudSectionProps {
  sources: readonly SourceEntry[];
  /** The service the leave-a-cloud flow last stored, if any. */
  storedService: string | null;
  plans: ChosenPlans;
  /** Keeps a plan chosen here on the page; the section stores it for the flow itself. */
  setPlans(plans: ChosenPlans): void;
  openChecklist?: () => void;
}

export function CloudSection({ sources, storedService, plans, setPlans, openChecklist }: CloudSectionProps) {
  const [shown, setShown] = useState<CloudChoice | null>(null);
  const key = candidatesKey(sources);
  useEffect(() => {
    const choice = chooseCloud(sources, storedService);
    if (!choice) {
      setShown(null);
      return;
    }
    let current = true;
    // Asked only to learn whether there is a proof to show; the panel asks again for its own.
    safetyCommands.cloudProof(choice.sourceId).then(
      () => current && setShown(choice),
      () => current && setShown(null),
    );
    return () => {
      current = false;
    };
  }, [key, storedService]);

  if (!shown) return null;
  const choose = (next: ChosenPlans) => {
    setPlans(next);
    storeLeave(leaveWithPlans(readLeave(), shown.service, next));
  };
  const heading = cloudHeading(shown.service);
  return (
    <section class="cloud-slot done-cloud" aria-labelledby="done-cloud-title">
      <h2 id="done-cloud-title" class="p5-h2">
        <Icon name="cloud" size={20} />
        {heading}
      </h2>
      <CloudProof
        sourceId={shown.sourceId}
        plans={plans}
        setPlans={choose}
        firstGroup={primaryPlanGroup(shown.service)}
        openChecklist={openChecklist}
      />
    </section>
  );
}
