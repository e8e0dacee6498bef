// Addresses of pictures the host serves on the page's own origin.

/** A thumbnail: 320 pixels, or 1600 with `large`; `version` keeps a rescanned file from showing a cached picture. */
export function thumbUrl(fileId: number, large = false, version?: string | null): string {
  const query = new URLSearchParams();
  if (large) query.set('s', '1600');
  if (version) query.set('v', version);
  const q = query.toString();
  return `/thumb/${Math.trunc(fileId)}${q ? `?${q}` : ''}`;
}

/** A share card by the last segment of the path a card command returned. */
export function cardUrl(path: string): string {
  const name = path.replace(/[/\\]+$/, '').split(/[/\\]/).pop() ?? '';
  return `/card/${encodeURIComponent(name)}`;
}

export type ThumbReason = 'heicCodecMissing' | 'codecMissing';

/** Asks the host once more why a thumbnail failed; only a 415 with a known reason gives one. */
export async function thumbFailureReason(url: string, fetchFn: typeof fetch = fetch): Promise<ThumbReason | null> {
  try {
    const res = await fetchFn(url);
    if (res.status !== 415) return null;
    const body = (await res.json()) as { unavailable?: unknown };
    return body.unavailable === 'heicCodecMissing' || body.unavailable === 'codecMissing' ? body.unavailable : null;
  } catch {
    return null;
  }
}
