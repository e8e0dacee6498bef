// Every number, size, money amount, date and duration the interface shows.
// Size and money always use "." as the decimal point, whatever the locale.
import { D, T, type Values } from './texts';

// A formatter costs far more to make than to use, and long lists format
// thousands of numbers a render: each is made once, on first use.
let countFormat: Intl.NumberFormat | undefined;
let countFormatEn: Intl.NumberFormat | undefined;
let runTimeFormat: Intl.DateTimeFormat | undefined;

// The first formatter of a page also loads the browser's number data, tens
// of milliseconds: that happens in the first idle moment after start rather
// than in the first render that shows a count.
const idle = (globalThis as { requestIdleCallback?: (run: () => void) => number }).requestIdleCallback;
idle?.(() => formatCountEn(0));

export function formatCount(n: number): string {
  countFormat ??= new Intl.NumberFormat();
  return countFormat.format(n);
}

/** Grouping with en-US rules: counting numbers and money. */
export function formatCountEn(n: number): string {
  countFormatEn ??= new Intl.NumberFormat('en-US', { maximumFractionDigits: 0 });
  return countFormatEn.format(Math.round(n));
}

export function formatSize(bytes: number): string {
  if (bytes >= 1e12) return `${(bytes / 1e12).toFixed(2)} TB`;
  if (bytes >= 1e9) return `${(bytes / 1e9).toFixed(1)} GB`;
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1000) return `${Math.round(bytes / 1000)} KB`;
  return `${bytes} B`;
}

export function formatSizeFine(bytes: number): string {
  if (bytes < 1000) return `${Math.round(bytes)} B`;
  if (bytes < 1e6) return `${(bytes / 1000).toFixed(0)} KB`;
  if (bytes < 1e9) return `${(bytes / 1e6).toFixed(bytes < 1e7 ? 1 : 0)} MB`;
  return `${(bytes / 1e9).toFixed(bytes < 1e10 ? 2 : 1)} GB`;
}

/** Whole US cents as "$1,234.56"; the cents only when they are not 0. */
export function formatMoney(cents: number): string {
  const c = Math.max(0, Math.round(cents));
  const dollars = Math.floor(c / 100);
  const rest = c % 100;
  return `$${formatCountEn(dollars)}${rest ? `.${String(rest).padStart(2, '0')}` : ''}`;
}

export interface TextWithValues {
  text: string;
  values?: Values;
}

/** "about 5 minutes" and the like, as a text for T with its values. */
export function aboutDuration(seconds: number): TextWithValues {
  const s = Math.max(0, seconds);
  if (s < 60) return { text: 'less than a minute' };
  if (s < 3000) {
    const minutes = Math.max(1, s < 600 ? Math.round(s / 60) : Math.round(s / 300) * 5);
    return minutes === 1 ? { text: 'about a minute' } : { text: 'about {n} minutes', values: { n: minutes } };
  }
  const hours = Math.round(s / 1800) / 2;
  return hours === 1 ? { text: 'about an hour' } : { text: 'about {n} hours', values: { n: hours } };
}

export function timeLeftText(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined || !Number.isFinite(seconds)) return T('working out the time left');
  if (seconds < 60) return T('less than a minute left');
  const m = Math.floor(seconds / 60 + 0.5);
  if (m < 60) return D(m, 'about {n} minute left', 'about {n} minutes left');
  return T('about {h} h {m} min left', { h: Math.floor(m / 60), m: m % 60 });
}

export function baseName(path: string): string {
  const trimmed = path.replace(/[/\\]+$/, '');
  const last = trimmed.split(/[/\\]/).pop() ?? '';
  return last || path;
}

export function extensionLabel(name: string): string {
  const m = /\.([A-Za-z0-9]{1,5})$/.exec(baseName(name));
  return m ? m[1].toUpperCase() : '';
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

export function monthShort(month: number): string {
  return month >= 1 && month <= 12 ? T(MONTHS[month - 1]) : String(month);
}

export function formatPhotoDate(text: string | null | undefined): string {
  if (!text) return T('No date');
  const m = /^(\d{4})[-:](\d{2})[-:](\d{2})(?:[T ](\d{2}):(\d{2}))?/.exec(text);
  if (!m) return text;
  const month = Number(m[2]);
  if (month < 1 || month > 12) return text;
  const day = `${Number(m[3])} ${monthShort(month)} ${m[1]}`;
  return m[4] !== undefined ? `${day}, ${m[4]}:${m[5]}` : day;
}

function noonUtc(text: string | null | undefined): Date | null {
  if (!text) return null;
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(text.slice(0, 10));
  if (!m) return null;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 12));
  return Number.isNaN(d.getTime()) ? null : d;
}

export function formatDateRange(start: string, end?: string | null): string {
  const a = noonUtc(start);
  if (!a) return start;
  const b = noonUtc(end) ?? a;
  const dm = (d: Date) => `${d.getUTCDate()} ${monthShort(d.getUTCMonth() + 1)}`;
  const full = (d: Date) => `${dm(d)} ${d.getUTCFullYear()}`;
  const sameMonth = a.getUTCFullYear() === b.getUTCFullYear() && a.getUTCMonth() === b.getUTCMonth();
  if (sameMonth && a.getUTCDate() === b.getUTCDate()) return full(a);
  if (sameMonth) return `${a.getUTCDate()}\u2013${full(b)}`;
  return `${dm(a)} \u2013 ${full(b)}`;
}

export function formatMonthYear(year: number, month?: number | null): string {
  return month === null || month === undefined ? String(year) : `${monthShort(month)} ${year}`;
}

export function formatRunTime(unixSeconds: number | null | undefined): string {
  if (unixSeconds === null || unixSeconds === undefined) return '';
  runTimeFormat ??= new Intl.DateTimeFormat(undefined, {
    month: 'short',
    day: 'numeric',
    hour: 'numeric',
    minute: '2-digit',
  });
  return runTimeFormat.format(new Date(unixSeconds * 1000));
}

export function formatOffset(seconds: number): string {
  const minutes = Math.round(Math.abs(seconds) / 60);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (h && m) return T('{h} h {m} min', { h, m });
  if (h) return T('{h} h', { h });
  return T('{m} min', { m });
}
