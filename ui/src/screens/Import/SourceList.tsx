// The list of the places photos are read from, one row per source.
import { Mascot } from '../../art/Mascot';
import type { SourceEntry } from '../../bridge/types';
import { Icon, sourceIcon } from '../../icons/Icon';
import { baseName, formatCount } from '../../lib/formats';
import { D, T } from '../../lib/texts';

const KIND_TAG: Record<string, string> = {
  folder: 'Folder',
  disk: 'Disk',
  takeout_zip: 'Google Takeout zips',
  takeout_folder: 'Google Takeout folder',
  amazon: 'Amazon Photos',
  icloud: 'iCloud',
};

export const kindTag = (kind: string): string => T(KIND_TAG[kind] ?? 'Folder');

function SourceRow({ source }: { source: SourceEntry }) {
  const count = (n: number, one: string, many: string) => D(n, one, many, { n: formatCount(n) });
  return (
    <li class="src">
      <span class="badge src-icon">
        <Icon name={sourceIcon(source.kind)} />
      </span>
      <div class="src-main">
        <div class="src-title">
          <span class="src-name">{baseName(source.path)}</span>
          <span class="tag">{kindTag(source.kind)}</span>
          {source.read_only ? (
            <span class="tag ro" title={T('Cloud-synced or holds a library package: only ever read')}>
              <Icon name="lock" size={11} />
              {T('Read-only')}
            </span>
          ) : null}
        </div>
        <div class="src-path mono" title={source.path}>
          {source.path}
        </div>
      </div>
      <div class="src-stats">
        {source.files > 0 ? <span>{count(source.files, '{n} file', '{n} files')}</span> : null}
        {source.placeholders > 0 ? (
          <span class="warn">{T('{n} not downloaded', { n: formatCount(source.placeholders) })}</span>
        ) : null}
        {source.packages > 0 ? <span>{count(source.packages, '{n} library package', '{n} library packages')}</span> : null}
      </div>
    </li>
  );
}

export function SourceList({ sources }: { sources: readonly SourceEntry[] }) {
  return (
    <ul class="src-list" aria-label={T('Sources')}>
      {sources.length === 0 ? (
        <li class="src empty">
          <Mascot size={56} mood="wave" />
          <span>{T("No photos added yet. Add a folder, a disk or your Google Takeout zips, and I'll start looking.")}</span>
        </li>
      ) : (
        sources.map((s) => <SourceRow key={s.id} source={s} />)
      )}
    </ul>
  );
}
