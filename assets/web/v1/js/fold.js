// Text as search compares it: folded (case and accents away) the way the server folds
// the text it indexes, and where a search's terms occur in a text. Latin words match
// from the start of a word; Chinese, Japanese and Korean text anywhere.

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const WORD_CHAR = /[\p{L}\p{N}]/u;

/** One character as compared: decomposed, without its accents, in lower case. */
function foldChar(ch) {
  return ch.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
}

export function fold(text) {
  let out = '';
  for (const ch of text) out += foldChar(ch);
  return out;
}

/**
 * The folded text with, for each of its code units, the offset in the original
 * where the character it came from starts and ends.
 */
function foldWithMap(text) {
  let folded = '';
  const starts = [];
  const ends = [];
  let i = 0;
  for (const ch of text) {
    const f = foldChar(ch);
    for (let k = 0; k < f.length; k++) { starts.push(i); ends.push(i + ch.length); }
    folded += f;
    i += ch.length;
  }
  return { folded, starts, ends };
}

/** The terms worth marking, folded, longest first so a longer match wins. */
export function usableTerms(terms) {
  const seen = new Set();
  for (const t of terms) {
    const f = fold(String(t).trim());
    if (!f) continue;
    if ([...f].length < 2 && !CJK.test(f)) continue; // a lone letter would mark half the page
    seen.add(f);
  }
  return [...seen].sort((a, b) => b.length - a.length);
}

/**
 * Ranges [start, end) of the text, in order and apart, where the terms (as
 * usableTerms gives them) occur; overlapping and touching occurrences are one range.
 */
export function termRanges(text, terms) {
  const { folded, starts, ends } = foldWithMap(text);
  const ranges = [];
  for (const term of terms) {
    const anywhere = CJK.test(String.fromCodePoint(term.codePointAt(0)));
    for (let at = folded.indexOf(term); at !== -1; at = folded.indexOf(term, at + 1)) {
      if (!anywhere && at > 0 && WORD_CHAR.test(folded[at - 1])) continue;
      ranges.push([starts[at], ends[at + term.length - 1]]);
    }
  }
  ranges.sort((a, b) => a[0] - b[0] || b[1] - a[1]);
  const merged = [];
  for (const r of ranges) {
    const last = merged[merged.length - 1];
    if (last && r[0] <= last[1]) last[1] = Math.max(last[1], r[1]);
    else merged.push([...r]);
  }
  return merged;
}
