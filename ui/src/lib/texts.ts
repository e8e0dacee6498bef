// Interface texts, keyed by their English wording. Only English ships, so the
// dictionary is empty and every text shows as written; the lookup and the
// placeholder rules stay so a translated build changes nothing here.

export type Values = Record<string, string | number>;

/** Shipped translations by language code; this build ships English only. */
const DICTIONARIES: Record<string, Record<string, string>> = {};

let language = 'en';
let dictionary: Record<string, string> = {};
let templates: Template[] | null = null;

/** Sets the interface language once at start; a dictionary may be given for a translated build. */
export function setLanguage(code: string, dict: Record<string, string> = DICTIONARIES[code] ?? {}): void {
  language = code;
  dictionary = dict;
  templates = null;
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/** A text of the interface with its {name} placeholders filled from `values`. */
export function T(text: string, values?: Values): string {
  const base = dictionary[text] ?? text;
  if (!values) return base;
  return base.replace(PLACEHOLDER, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** Singular text when `count` is exactly 1, else the plural; `n` is the count unless given. */
export function D(count: number, singular: string, plural: string, values?: Values): string {
  return T(count === 1 ? singular : plural, { n: count, ...values });
}

/** A finished sentence that came from the back end, shown in the interface language. */
export function E(sentence: string | null | undefined): string {
  if (!sentence) return '';
  if (language === 'en') return sentence;
  return translate(sentence, 0);
}

interface Template {
  pattern: RegExp;
  names: string[];
  translation: string;
}

// Keys with placeholders become whole-sentence patterns, longest first, so a
// back-end sentence with a count or a path in it still finds its translation.
function buildTemplates(): Template[] {
  const list: Array<Template & { length: number }> = [];
  for (const [key, translation] of Object.entries(dictionary)) {
    const names = [...key.matchAll(PLACEHOLDER)].map((m) => m[1]);
    const letters = key.replace(PLACEHOLDER, '').replace(/[^\p{L}]/gu, '').length;
    if (!names.length || letters < 6) continue;
    const source = key
      .split(PLACEHOLDER)
      .map((part, i) => (i % 2 ? '([\\s\\S]*?)' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
      .join('');
    list.push({ pattern: new RegExp(`^${source}$`), names, translation, length: key.length });
  }
  return list.sort((a, b) => b.length - a.length);
}

function translate(sentence: string, depth: number): string {
  const whole = dictionary[sentence];
  if (whole !== undefined) return whole;
  templates ??= buildTemplates();
  for (const t of templates) {
    const m = t.pattern.exec(sentence);
    if (!m) continue;
    const parts: Values = {};
    t.names.forEach((name, i) => {
      parts[name] = depth < 2 ? translate(m[i + 1], depth + 1) : m[i + 1];
    });
    return t.translation.replace(PLACEHOLDER, (w, name: string) => (name in parts ? String(parts[name]) : w));
  }
  for (const sep of [' \u00b7 ', ', ']) {
    if (!sentence.includes(sep)) continue;
    const pieces = sentence.split(sep);
    const translated = pieces.map((p) => translate(p, depth));
    if (translated.some((p, i) => p !== pieces[i])) return translated.join(sep);
  }
  return sentence;
}

const SHIPPED = new Set(['en', ...Object.keys(DICTIONARIES)]);

/**
 * The interface language, chosen once at start: the stored `pm.lang` when it
 * names a shipped dictionary, else the first system language that does, else English.
 */
export function chooseLanguage(stored: string | null, preferred: readonly string[]): string {
  if (stored && SHIPPED.has(stored)) return stored;
  for (const tag of preferred.length ? preferred : ['en']) {
    const code = languageOfTag(tag);
    if (code && SHIPPED.has(code)) return code;
  }
  return 'en';
}

function languageOfTag(tag: string): string | null {
  const t = tag.toLowerCase();
  if (t.startsWith('zh')) return /hant|tw|hk|mo/.test(t) ? null : 'zh-Hans';
  if (t.startsWith('pt')) return 'pt-BR';
  return t.split('-')[0] || null;
}
