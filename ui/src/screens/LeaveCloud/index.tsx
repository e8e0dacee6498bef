// The guide for leaving Google Photos or Amazon Photos: get the export, add
// it, scan and build as usual, then the proof. The application never signs in
// to the service nor cancels anything; the flow ends at the proof and the
// safe-to-erase checklist.
import { useEffect, useState } from 'preact/hooks';
import { Mascot } from '../../art/Mascot';
import { safetyCommands } from '../../bridge/commands';
import type { SourceEntry } from '../../bridge/types';
import { ErrorNote } from '../../components/ErrorNote';
import { Icon, sourceIcon, type IconName } from '../../icons/Icon';
import { errorText } from '../../lib/errors';
import { baseName, formatCount } from '../../lib/formats';
import { play } from '../../lib/sound';
import { D, T } from '../../lib/texts';
import { CloudProof } from '../CloudProof';
import {
  exportSources,
  nextStep,
  openingState,
  readLeave,
  SERVICES,
  settledStep,
  STEP_NAMES,
  stepEnabled,
  storeLeave,
  type ChosenPlans,
  type LeaveServiceKey,
  type LeaveState,
  type LeaveStep,
} from './rules';

export type LeaveExit = 'flow' | 'gate' | 'close';

export interface LeaveCloudProps {
  service: LeaveServiceKey;
  sources: readonly SourceEntry[];
  buildDone: boolean;
  scanRunning: boolean;
  addZips(): Promise<void>;
  addFolders(): Promise<void>;
  startScan(): Promise<void>;
  exit(how: LeaveExit): void;
}

const HOW_TO: Record<LeaveServiceKey, ReadonlyArray<readonly [IconName, string]>> = {
  google_photos: [
    ['check', 'Open Google Takeout and click "Deselect all", then tick Google Photos only.'],
    ['box', 'Delivery: "Send download link via email" or "Add to Drive". Export once, file type .zip.'],
    ['zip', 'File size: 50 GB, so there are fewer zips to download.'],
    ['clock', "Google needs hours to days to prepare a big export. You'll get an email when it's ready."],
    ['info', 'Download every zip into one folder. No need to unzip: Photo Marmix reads them in place.'],
  ],
  amazon_photos: [
    ['check', 'Install the Amazon Photos desktop app, or open Amazon Photos on the web.'],
    ['box', 'Download your photos and videos into one folder on a disk with room for them.'],
    ['clock', 'A big library can take hours. Let it finish before you add the folder.'],
    ['info', 'If the web download gives you zips, keep them together in one folder.'],
  ],
};

const STEPS: readonly LeaveStep[] = [1, 2, 3, 4];

export function LeaveCloud(props: LeaveCloudProps) {
  const { sources, buildDone, scanRunning } = props;
  const contextOf = (service: LeaveServiceKey) => ({ exportSources: exportSources(sources, service).length, buildDone });
  const [state, setState] = useState<LeaveState>(() => openingState(readLeave(), props.service, contextOf(props.service)));
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);

  // Stored after every change, the opening one too.
  useEffect(() => storeLeave(state), [state]);

  const { service, step } = state;
  const info = SERVICES[service];
  const name = T(info.name);
  const exports = exportSources(sources, service);
  const ctx = contextOf(service);

  const goTo = (to: LeaveStep) => {
    setState((s) => ({ ...s, step: to }));
    play('whoosh');
  };
  const forward = () => goTo(nextStep(step, ctx));
  const switchService = (to: LeaveServiceKey) => {
    if (to === service) return;
    setState((s) => ({ ...s, service: to, step: settledStep(1, contextOf(to)) }));
    play('tick');
  };
  const setPlans = (plans: ChosenPlans) => setState((s) => ({ ...s, plans }));

  const openPage = async () => {
    setError(null);
    try {
      await safetyCommands.openUrl(info.url);
      play('tick');
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const startScan = async () => {
    setStarting(true);
    try {
      await props.startScan();
    } finally {
      setStarting(false);
    }
    props.exit('flow');
  };

  const next = (label = T('Next'), enabled = true) => (
    <button type="button" class="btn primary" disabled={!enabled} onClick={forward}>
      {label}
      <Icon name="arrowRight" size={16} />
    </button>
  );

  let card;
  if (step === 1) {
    card = (
      <section class="card p5-wcard">
        <h2>{service === 'google_photos' ? T('Get your photos out with Google Takeout') : T('Download your photos from Amazon Photos')}</h2>
        <ol class="p5-howto">
          {HOW_TO[service].map(([icon, text], i) => (
            <li key={text} style={{ '--i': i }}>
              <span class="p5-howto-ic">
                <Icon name={icon} size={16} />
              </span>
              <span>{T(text)}</span>
            </li>
          ))}
        </ol>
        <div class="actions">
          <button type="button" class="btn soft" onClick={() => void openPage()}>
            <Icon name="external" size={16} />
            {service === 'google_photos' ? T('Open Google Takeout') : T('Open Amazon Photos')}
          </button>
          <span class="grow" />
          {next(T('I have my export'))}
        </div>
      </section>
    );
  } else if (step === 2) {
    card = (
      <section class="card p5-wcard">
        <h2>{service === 'google_photos' ? T('Add your Takeout zips') : T('Add your Amazon Photos folder')}</h2>
        <p class="muted">
          {service === 'google_photos'
            ? T("Add every zip of the export together (or the folder they unpacked into). They're read in place; nothing is changed.")
            : T("Add the folder you downloaded into. It's read in place; nothing is changed.")}
        </p>
        {exports.length ? (
          <ul class="p5-exports">
            {exports.map((s) => (
              <li key={s.id}>
                <Icon name={sourceIcon(s.kind)} size={18} />
                <div class="grow">
                  <b>{baseName(s.path)}</b>
                  <span class="mono muted" title={s.path}>
                    {s.path}
                  </span>
                </div>
                {s.files > 0 ? <small class="muted num">{D(s.files, '{n} file', '{n} files', { n: formatCount(s.files) })}</small> : null}
              </li>
            ))}
          </ul>
        ) : sources.length ? (
          <p class="p5-none muted">
            {T("The sources you added don't look like a {name} export. Add the zips or the folder the export came in.", { name })}
          </p>
        ) : (
          <div class="p5-none">
            <Mascot size={48} mood="wave" />
            <span class="muted">{T('No {name} export added yet.', { name })}</span>
          </div>
        )}
        <div class="actions">
          {service === 'google_photos' ? (
            <button type="button" class="btn soft" disabled={scanRunning} onClick={() => void props.addZips()}>
              <Icon name="zip" size={16} />
              {T('Add Takeout zips')}
            </button>
          ) : null}
          <button type="button" class="btn soft" disabled={scanRunning} onClick={() => void props.addFolders()}>
            <Icon name="plus" size={16} />
            {T('Add a folder')}
          </button>
          <span class="grow" />
          {next(T('Next'), exports.length > 0)}
        </div>
      </section>
    );
  } else if (step === 3) {
    card = (
      <section class="card p5-wcard">
        <h2>{T('Now the usual: scan, plan, review, build')}</h2>
        <p class="muted">
          {T(
            'Add your other folders and disks too, so copies you already have are found. Then scan and build the library as usual. Come back here when it\'s built for the proof.',
          )}
        </p>
        <ol class="p5-flow">
          {[T('Scan'), T('Plan'), T('Review'), T('Build')].map((label, i) => (
            <li key={label} style={{ '--i': i }}>
              <span class="p5-flow-n">{i + 1}</span>
              {label}
            </li>
          ))}
        </ol>
        <div class="actions">
          <button type="button" class="btn soft" disabled={scanRunning} onClick={() => void props.addFolders()}>
            <Icon name="plus" size={16} />
            {T('Add another folder or disk')}
          </button>
          <span class="grow" />
          {buildDone ? (
            next(T('See the proof'))
          ) : (
            <button type="button" class="btn primary big" disabled={scanRunning || starting} onClick={() => void startScan()}>
              {T('Start the scan')}
            </button>
          )}
        </div>
      </section>
    );
  } else {
    const proofSource = exports[0] ?? null;
    card = proofSource ? (
      <CloudProof
        sourceId={proofSource.id}
        plans={state.plans}
        setPlans={setPlans}
        firstGroup={info.planGroup}
        openChecklist={() => props.exit('gate')}
      />
    ) : (
      <section class="card p5-wcard">
        <p class="muted">{T('Add the export and build the library first.')}</p>
      </section>
    );
  }

  return (
    <div class="page p5-leave-flow">
      <div class="page-head p5-leave-head">
        <div class="p5-marm">
          <Mascot size={84} mood={step === 4 ? 'cheer' : 'wave'} />
          <span class="p5-marm-cloud" aria-hidden="true">
            <Icon name="cloud" size={30} />
          </span>
        </div>
        <div class="grow">
          <h1>{T('Leave {name}', { name })}</h1>
          <p>{T('Bring everything home, prove every photo made it, then see what you can stop paying.')}</p>
        </div>
        <div class="seg" role="radiogroup" aria-label={T('Service')}>
          {(Object.keys(SERVICES) as LeaveServiceKey[]).map((key) => (
            <button
              key={key}
              type="button"
              role="radio"
              aria-checked={key === service}
              class={key === service ? 'on' : ''}
              onClick={() => switchService(key)}
            >
              {T(SERVICES[key].name)}
            </button>
          ))}
        </div>
      </div>

      <nav class="p5-wsteps" aria-label={T('Steps')}>
        {STEPS.map((s) => (
          <button
            key={s}
            type="button"
            class={s === step ? 'now' : s < step ? 'done' : ''}
            aria-current={s === step ? 'step' : undefined}
            disabled={!stepEnabled(s, step, ctx)}
            onClick={() => s !== step && goTo(s)}
          >
            <span class="p5-wsteps-n">{s < step ? <Icon name="check" size={13} /> : s}</span>
            {T(STEP_NAMES[s])}
          </button>
        ))}
      </nav>

      {card}

      {error ? <ErrorNote small error={error} /> : null}
      <div class="actions">
        <button type="button" class="btn ghost" onClick={() => props.exit('close')}>
          {T('Back')}
        </button>
      </div>
    </div>
  );
}
