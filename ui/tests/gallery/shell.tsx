// A test-only page: the real shell over an in-page host whose answers come
// from the scenario named in the address (?s=welcome, paused, gate,
// scanning), so the browser test can look at each state of the frame.
import { render } from 'preact';
import '../../src/styles/index.css';
import { setTransport, type EventHandler, type Transport } from '../../src/bridge/transport';
import { App } from '../../src/App';

const SOURCES = [
  { id: 1, path: '/home/ana/Pictures', kind: 'folder', read_only: false, files: 12840, placeholders: 0, packages: 0 },
  { id: 2, path: '/media/ana/Old laptop backup disk with a rather long name', kind: 'disk', read_only: false, files: 40210, placeholders: 0, packages: 0 },
];
const BUILD = { phase: 'copy', done_files: 120, total_files: 5000, done_bytes: 1e9, total_bytes: 2e10, eta_secs: 600, verified_files: 0, elapsed_secs: 30 };

const SCENARIOS: Record<string, Record<string, unknown>> = {
  welcome: { app_prefs: { onboarded: false } },
  paused: { list_sources: SOURCES, apply_status: { ...BUILD, state: 'paused' } },
  gate: {
    list_sources: SOURCES,
    apply_status: { ...BUILD, state: 'done' },
    apply_receipt: {
      files_in: 53_050,
      kept: 47_100,
      set_aside: 900,
      proven_copies: 5_050,
      bytes_library: 190e9,
      bytes_recovery: 3e9,
      bytes_freed: 9e9,
      accounted: 53_050,
      lost: 0,
      verified: true,
      last_check: null,
    },
    analysis_counts: null,
    gate_status: {
      safe: false,
      sources: [],
      explanation:
        'Your Takeout export and the old laptop disk still need a second copy on another disk before they are safe to erase; make one from the checklist.',
    },
  },
  scanning: {
    list_sources: SOURCES,
    scan_running: true,
  },
};

const scenario = new URLSearchParams(location.search).get('s') ?? 'welcome';
const answers: Record<string, unknown> = {
  list_sources: [],
  scan_summary: null,
  scan_running: false,
  app_prefs: { onboarded: true },
  set_onboarded: null,
  log_ui: null,
  'plugin:dialog|open': null,
  ...SCENARIOS[scenario],
};
const handlers = new Map<string, Set<EventHandler>>();

const host: Transport = {
  invoke: async (cmd) => {
    if (!(cmd in answers)) throw `Command ${cmd} not found`;
    return answers[cmd];
  },
  listen: (event, h) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    handlers.get(event)!.add(h);
    return () => handlers.get(event)!.delete(h);
  },
};
setTransport(host);

if (scenario === 'scanning') {
  setTimeout(() => {
    for (const h of handlers.get('scan-progress') ?? [])
      h({ files_seen: 23412, files_read: 20110, bytes_seen: 41e9, bytes_read: 38e9, bytes_total: 90e9, read_rate: 2.1e8, eta_secs: 250, current_source: SOURCES[1].path });
  }, 50);
}

render(<App />, document.getElementById('root')!);
