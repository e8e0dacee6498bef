// Interface texts, keyed by their English wording. Only English ships, so the
// dictionary is empty and every text shows as written; the lookup and the
// placeholder rules stay so a translated build changes nothing here.

export type Values = Record<string, string | number>;

const dictionary: Record<string, string> = {};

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
  return dictionary[sentence] ?? sentence;
}

const SHIPPED = new Set(['en']);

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
