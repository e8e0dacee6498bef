// The checklist, the leave-a-cloud flow and the proof panel in fixed states,
// each over an in-page host that answers their commands.
import type { JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import type { GateStatus, SourceEntry } from '../../src/bridge/types';
import { Checklist } from '../../src/screens/Checklist';
import { preloadSounds } from '../../src/lib/sound';
import { CloudProof } from '../../src/screens/CloudProof';
import { LeaveCloud } from '../../src/screens/LeaveCloud';
import { GateStore } from '../../src/state/gateState';
import { useStore } from '../../src/state/store';
import {
  backupRecord,
  backupStatus,
  cloudItems,
  cloudProof,
  GATE_MIXED,
  GATE_SAFE,
  PLANS,
  savingsFor,
  sourceGate,
} from '../fixtures/safety';
import { SOURCES } from '../fixtures/scan';
import { FakeHost, refuse } from '../unit/fakeHost';

const noop = () => {};
const later = async () => {};

const RECORDS = [
  backupRecord({ id: 3, result: 'failed', missing: 1, mismatched: 2, finished_at: 1_781_090_000 }),
  backupRecord({ id: 2, result: 'cancelled', kind: 'verify', finished_at: 1_781_050_000 }),
  backupRecord({ id: 1, same_volume: true, path: '/media/ana/Backup/Photo Marmix backup with a long folder name that goes on' }),
];

function host(over: Record<string, unknown> = {}): FakeHost {
  return new FakeHost({
    backup_records: [],
    backup_status: null,
    backup_check_target: (args: Record<string, unknown>) => ({ folder: `${args.path}/Photo Marmix backup`, ok: true, refused: null }),
    start_backup: null,
    start_backup_verify: null,
    cancel_backup: true,
    run_verify: { files: 12_840, ok: true, problems: 0 },
    reveal_in_finder: null,
    gate_status: GATE_MIXED,
    open_url: null,
    cloud_proof: cloudProof(),
    cloud_only_items: (args: Record<string, unknown>) =>
      cloudItems(Number(args.offset), Math.max(0, Math.min(Number(args.limit), 30 - Number(args.offset)))),
    storage_plans: PLANS,
    savings: (args: Record<string, unknown>) => savingsFor(args.planIds as string[]),
    ...over,
  }).install();
}

function checklist(gate: GateStatus | null, over: Record<string, unknown> = {}, folder: string | null = null) {
  return () => {
    if (folder) localStorage.setItem('pm.backupFolder', folder);
    else localStorage.removeItem('pm.backupFolder');
    host(over);
    return <Checklist gate={gate} refresh={later} close={noop} />;
  };
}

const GOOGLE_SOURCES: SourceEntry[] = [SOURCES[0], { ...SOURCES[2], files: 4_210 }, { ...SOURCES[2], id: 5, path: '/home/ana/Downloads/takeout-20240101T000000Z-002.zip', files: 1 }];

function leave(
  service: 'google_photos' | 'amazon_photos',
  step: number,
  sources: SourceEntry[],
  buildDone: boolean,
  over: Record<string, unknown> = {},
) {
  return () => {
    localStorage.setItem('pm.leave', JSON.stringify({ service, step, plans: { google_one: 'google_one_2tb' } }));
    host(over);
    return (
      <LeaveCloud
        service={service}
        sources={sources}
        buildDone={buildDone}
        scanRunning={false}
        addZips={later}
        addFolders={later}
        startScan={later}
        exit={noop}
      />
    );
  };
}

function proof(over: Record<string, unknown>) {
  return () => {
    host(over);
    return (
      <div class="page">
        <CloudProof sourceId={3} plans={{}} setPlans={noop} openChecklist={noop} />
      </div>
    );
  };
}

const NO_ANSWER = () => new Promise(() => {});

export const SAFETY_SCREENS: Record<string, () => JSX.Element> = {
  'checklist-loading': checklist(null),
  'checklist-empty': checklist({ safe: false, sources: [], explanation: 'No sources yet.' }),
  'checklist-mixed': checklist(GATE_MIXED, { backup_records: RECORDS }, '/media/ana/Backup'),
  'checklist-safe': checklist(GATE_SAFE, { backup_records: RECORDS.slice(2).map((r) => ({ ...r, same_volume: false })) }),
  'checklist-running': checklist(
    GATE_MIXED,
    { backup_records: RECORDS, backup_status: backupStatus({ problems: 2 }) },
    '/media/ana/Backup',
  ),
  'checklist-refused': checklist(
    GATE_MIXED,
    {
      backup_check_target: (args: Record<string, unknown>) => ({ folder: args.path, ok: false, refused: 'not_writable' }),
      run_verify: refuse('open /home/ana/Photo library/2019/a.jpg: Input/output error (os error 5)'),
    },
    '/media/ana/Gone disk',
  ),
  'leave-export': leave('google_photos', 1, [], false),
  'leave-export-amazon': leave('amazon_photos', 1, [], false),
  'leave-add-none': leave('google_photos', 2, [], false),
  'leave-add-other': leave('google_photos', 2, [SOURCES[0], SOURCES[1]], false),
  'leave-add': leave('google_photos', 2, GOOGLE_SOURCES, false),
  'leave-sort': leave('google_photos', 3, GOOGLE_SOURCES, false),
  'leave-proof': leave('google_photos', 4, GOOGLE_SOURCES, true),
  'proof-counting': proof({ cloud_proof: NO_ANSWER }),
  'proof-plan': proof({
    cloud_proof: cloudProof({
      library_done: false,
      complete: false,
      missing: 14,
      verified: 0,
      unreadable: 3,
      skipped: 11,
      cloud_only: 0,
      by_album: [],
      by_year: Array.from({ length: 150 }, (_, i) => ({ year: i === 149 ? null : 1876 + i, items: 5 + ((i * 37) % 90), cloud_only: i % 4 })),
      metadata: { dates_from_json: 1, gps_from_json: 0, captions: 0, titles: 0, albums_used: 0, written_into_files: 0 },
    }),
    savings: refuse('database is locked'),
  }),
  'proof-albums': proof({
    cloud_proof: cloudProof({
      by_album: Array.from({ length: 2_000 }, (_, i) => ({
        album: i === 0 ? 'A very long album name from the export that cannot fit on one line at all' : `Album ${i + 1}`,
        items: 2_000 - i,
        cloud_only: i % 7,
      })),
    }),
  }),
  'proof-error': proof({ cloud_proof: refuse('no_cloud_export') }),
};

/**
 * The checklist inside the shell's own gate state, which asks again on every
 * "gate-changed", with the sounds loaded as the shell does at start.
 */
function LiveChecklist() {
  const [store] = useState(() => new GateStore());
  const gate = useStore(store);
  useEffect(() => {
    preloadSounds();
    store.start();
    return () => store.stop();
  }, [store]);
  return <Checklist gate={gate.gate} refresh={gate.refresh} close={noop} />;
}

/** What the benchmark calls in the page. */
function bench(): Record<string, () => void> {
  const page = window as unknown as { __pmBench?: Record<string, () => void> };
  return (page.__pmBench ??= {});
}

/**
 * A screen drawn when the benchmark calls `show`, so its first render is
 * measured alone. Until then the flow's first step shows, as when a person
 * comes to the proof through it, and the sounds are loaded as the shell does
 * at start: the browser's one-time costs (its sound system, the fonts' first
 * text) are paid before, as they are in the app.
 */
function onCue(Screen: () => JSX.Element) {
  const Before = SAFETY_SCREENS['leave-export'];
  return () => {
    const [shown, setShown] = useState(false);
    useEffect(() => {
      preloadSounds();
      bench().show = () => setShown(true);
    }, []);
    return shown ? <Screen /> : <Before />;
  };
}

/** Fifty sources; each "gate-changed" the benchmark sends passes one more of them. */
function checklistOf50() {
  let passing = 0;
  const gate = (): GateStatus => ({
    safe: false,
    explanation: null,
    sources: Array.from({ length: 50 }, (_, i) => {
      const base = GATE_MIXED.sources[1 + (i % 2)];
      return i < passing
        ? sourceGate({ source_id: i + 1, source_path: `/media/ana/Disk ${i + 1}/Photos` })
        : { ...base, source_id: i + 1, source_path: `/media/ana/Disk ${i + 1}/Photos` };
    }),
  });
  const fake = host({ gate_status: () => gate(), backup_records: RECORDS });
  bench().changeGate = () => {
    passing++;
    fake.emit('gate-changed', null);
  };
  return <LiveChecklist />;
}

const PROOF_5000 = proof({
  cloud_proof: cloudProof({
    cloud_only: 5_000,
    by_album: Array.from({ length: 2_000 }, (_, i) => ({ album: `Album ${i + 1}`, items: 4_000 - i, cloud_only: i % 9 })),
    by_year: Array.from({ length: 150 }, (_, i) => ({ year: i === 149 ? null : 1876 + i, items: 20 + ((i * 37) % 300), cloud_only: i % 6 })),
  }),
  cloud_only_items: (args: Record<string, unknown>) =>
    cloudItems(Number(args.offset), Math.max(0, Math.min(Number(args.limit), 5_000 - Number(args.offset)))),
});

Object.assign(SAFETY_SCREENS, {
  // For the benchmark: every cloud-only page there is to show, and a long checklist.
  'proof-5000': PROOF_5000,
  'checklist-50': checklistOf50,
  // The large proof and the usual one, each first drawn when the benchmark says.
  'proof-5000-cued': onCue(PROOF_5000),
  'proof-cued': onCue(proof({})),
});
