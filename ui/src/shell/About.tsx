// The About dialog: what runs and which version, updates on request, help,
// the diagnostics export and the credits. The only place that talks to the
// platform's updater.
import { useEffect, useRef, useState } from 'preact/hooks';
import { appCommands, SITE_URL, SUPPORT_EMAIL } from '../bridge/commands';
import {
  appVersion,
  checkUpdate,
  closeUpdate,
  downloadAndInstall,
  restartApp,
  saveDialog,
  type UpdateHandle,
} from '../bridge/platform';
import { ErrorNote } from '../components/ErrorNote';
import { Icon } from '../icons/Icon';
import { play } from '../lib/sound';
import { T } from '../lib/texts';
import { trapTab } from '../lib/trapTab';
import { diagnosticsName, failedUpdate, saveErrorText, siteLabel, splitCredit, updateText, type UpdateState } from './about';

type ExportState = { kind: 'idle' } | { kind: 'saving' } | { kind: 'saved'; path: string } | { kind: 'failed'; error: unknown };

interface AboutProps {
  /** The credit lines; null while they load. */
  credits: string[] | null;
  onClose(): void;
}

function Credits({ lines }: { lines: string[] | null }) {
  if (lines === null) return <p class="muted small">{T('Loading…')}</p>;
  if (!lines.length) return <p class="muted small">{T("Credits are in the app's documentation.")}</p>;
  return (
    <ul class="credits">
      {lines.map((line, i) => {
        const { title, text } = splitCredit(line);
        return (
          <li key={i}>
            {title !== null ? <b>{title}: </b> : null}
            {text}
          </li>
        );
      })}
    </ul>
  );
}

export function About({ credits, onClose }: AboutProps) {
  const dialog = useRef<HTMLDivElement>(null);
  const [version, setVersion] = useState<string | null | undefined>(undefined);
  const [update, setUpdate] = useState<UpdateState>({ kind: 'idle' });
  const handle = useRef<UpdateHandle | null>(null);
  const installing = useRef(false);
  const [exported, setExported] = useState<ExportState>({ kind: 'idle' });
  const [copied, setCopied] = useState(false);
  const close = useRef(onClose);
  close.current = onClose;

  useEffect(() => {
    let live = true;
    appVersion().then(
      (v) => live && setVersion(typeof v === 'string' && v ? v : null),
      () => live && setVersion(null),
    );
    dialog.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        close.current();
      } else if (dialog.current) trapTab(e, dialog.current, document.activeElement);
    };
    document.addEventListener('keydown', onKey);
    return () => {
      live = false;
      document.removeEventListener('keydown', onKey);
      // A release found but not installed is let go; a download under way
      // goes on and restarts the application when it ends.
      if (handle.current && !installing.current) closeUpdate(handle.current).catch(() => {});
    };
  }, []);

  const check = async () => {
    play('tick');
    setUpdate({ kind: 'checking' });
    const old = handle.current;
    handle.current = null;
    if (old) closeUpdate(old).catch(() => {});
    try {
      const found = await checkUpdate();
      handle.current = found;
      setUpdate(found ? { kind: 'available', version: found.version } : { kind: 'current' });
    } catch (failure) {
      setUpdate(failedUpdate(failure));
    }
  };

  const install = async () => {
    const found = handle.current;
    if (!found || installing.current) return;
    installing.current = true;
    let downloaded = 0;
    let total: number | null = null;
    setUpdate({ kind: 'installing', downloaded, total });
    try {
      await downloadAndInstall(found, (e) => {
        if (e.event === 'Started') total = typeof e.data.contentLength === 'number' ? e.data.contentLength : null;
        else if (e.event === 'Progress') downloaded += Number(e.data.chunkLength) || 0;
        setUpdate({ kind: 'installing', downloaded, total });
      });
      await restartApp();
    } catch (failure) {
      // The handle is spent: only a new check brings the install button back.
      handle.current = null;
      closeUpdate(found).catch(() => {});
      installing.current = false;
      setUpdate(failedUpdate(failure));
    }
  };

  const copyAddress = async () => {
    try {
      await navigator.clipboard.writeText(SUPPORT_EMAIL);
      setCopied(true);
      play('tick');
    } catch {
      // Nothing changes when the clipboard refuses.
    }
  };

  const exportDiagnostics = async () => {
    let path: string | null;
    try {
      path = await saveDialog({ defaultPath: diagnosticsName(new Date()), filters: [{ name: T('Text'), extensions: ['txt'] }] });
    } catch (failure) {
      setExported({ kind: 'failed', error: failure });
      play('error');
      return;
    }
    if (!path) return;
    setExported({ kind: 'saving' });
    try {
      const written = await appCommands.exportDiagnostics(path);
      setExported({ kind: 'saved', path: written });
      play('found');
    } catch (failure) {
      setExported({ kind: 'failed', error: failure });
      play('error');
    }
  };

  const busy = update.kind === 'checking' || update.kind === 'installing';
  const status = updateText(update);
  return (
    <div
      class="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) close.current();
      }}
    >
      <div
        ref={dialog}
        class="about"
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        aria-describedby="about-tag"
        tabIndex={-1}
      >
        <button type="button" class="icon-btn about-x" aria-label={T('Close')} title={T('Close')} onClick={() => close.current()}>
          <Icon name="close" size={16} />
        </button>
        <div class="about-head">
          <img class="about-icon" src="/logo.svg" width={64} height={64} alt={T('Photo Marmix app icon')} />
          <div>
            <h2 id="about-title">Photo Marmix</h2>
            <p id="about-tag" class="about-tag">
              {T('One clean, verified photo library, without losing an original.')}
            </p>
            <p class="about-version">
              {version === undefined ? '\u00a0' : version === null ? T('Version unknown') : T('Version {v}', { v: version })}
            </p>
          </div>
        </div>

        <div class="about-update" aria-live="polite">
          <div class="about-row">
            <button type="button" class="btn soft small" disabled={busy} onClick={() => void check()}>
              {T('Check for updates')}
            </button>
            {update.kind === 'available' ? (
              <button type="button" class="btn primary small" onClick={() => void install()}>
                {T('Install and restart')}
              </button>
            ) : null}
            {status ? (
              <span class={`about-status ${update.kind}`}>
                {update.kind === 'current' ? <Icon name="check" size={14} /> : null}
                {status}
              </span>
            ) : null}
          </div>
          {update.kind === 'failed' ? (
            <details class="about-details">
              <summary>{T('Details')}</summary>
              <div class="err-detail mono">{update.error}</div>
            </details>
          ) : null}
        </div>

        <h3 class="about-h">{T('Help')}</h3>
        <div class="about-row">
          <button type="button" class="btn ghost small" onClick={() => void appCommands.openSite().catch(() => {})}>
            <Icon name="external" size={14} />
            {T('Website')}
          </button>
          <span class="about-support">
            {T('Support:')} <span class="about-mail mono">{SUPPORT_EMAIL}</span>
          </span>
          <button type="button" class="btn ghost small" aria-label={T('Copy the support address')} onClick={() => void copyAddress()}>
            <Icon name="copy" size={14} />
            {copied ? T('Copied') : T('Copy')}
          </button>
        </div>
        <div class="about-row">
          <button type="button" class="btn soft small" disabled={exported.kind === 'saving'} onClick={() => void exportDiagnostics()}>
            <Icon name="document" size={14} />
            {T('Export diagnostics')}
          </button>
          <span class="muted small about-why">
            {T('A small text report for support: version, system, counts and recent log lines. No photos, file names or folder names.')}
          </span>
        </div>
        <div class="about-export" aria-live="polite">
          {exported.kind === 'saved' ? (
            <p class="about-saved">
              <Icon name="check" size={14} />
              {T('Saved. Attach it to an email to {mail}.', { mail: SUPPORT_EMAIL })}
            </p>
          ) : exported.kind === 'failed' ? (
            <ErrorNote small error={saveErrorText(exported.error) ?? exported.error} />
          ) : null}
        </div>

        <h3 class="about-h">{T('Credits')}</h3>
        <Credits lines={credits} />
        <p class="muted small about-note">
          {T(
            'Place names and time zones are looked up on this computer. Nothing about your photos leaves it unless you turn on smarter folder names.',
          )}
        </p>
        <p class="muted small about-site">{T('Website: {url}', { url: siteLabel(SITE_URL) })}</p>
      </div>
    </div>
  );
}
