// Stands in for the Import screen until it lands; deleted then.
import { ErrorNote } from '../components/ErrorNote';
import { Icon } from '../icons/Icon';
import { baseName, formatCount } from '../lib/formats';
import type { ScanState } from '../state/scanState';
import type { CloudService } from './nav';

export function Import({ scan, next }: { scan: ScanState; next: () => void; leave: (service: CloudService) => void }) {
  return (
    <div class="page">
      <ul class="src-list" aria-label="Sources">
        {scan.sources.map((s) => (
          <li key={s.id} class="src">
            <Icon name="folder" />
            <div class="src-main">
              <div class="src-name">{baseName(s.path)}</div>
              <div class="src-path mono">{s.path}</div>
            </div>
          </li>
        ))}
      </ul>
      <div class="actions">
        <button type="button" class="btn ghost" disabled={scan.running} onClick={() => void scan.addFolders()}>
          Add folder
        </button>
        <span class="grow" />
        {scan.running ? (
          <button type="button" class="btn ghost" onClick={() => void scan.cancel()}>
            Cancel
          </button>
        ) : (
          <button type="button" class="btn primary big" disabled={!scan.sources.length} onClick={() => void scan.start()}>
            Scan
          </button>
        )}
        {!scan.running && scan.summary ? (
          <button type="button" class="btn primary big" onClick={next}>
            See the plan
          </button>
        ) : null}
      </div>
      {scan.error ? <ErrorNote error={scan.error} /> : null}
      {scan.progress ? <p>{formatCount(scan.progress.files_seen)} files seen</p> : null}
    </div>
  );
}
