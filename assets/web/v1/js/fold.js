// Text as search compares it: folded (case and accents away) the way the server folds
// the text it indexes, and where a search's terms occur in a text. Latin words match
// from the start of a word; Chinese, Japanese and Korean text anywhere.

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const WORD_CHAR = /[\p{L}\p{N}]/u;

const MARKS = /\p{M}/gu;
const MARK = /^\p{M}$/u;

/**
 * One character as compared, as the server folds it (Unicode case folding, accents
 * taken off): "É" gives "e", "ß" "ss", "ς" "σ", "ﬁ" "fi"; a combining accent on its
 * own gives nothing.
 */
function foldChar(ch) {
  const c = ch.charCodeAt(0);
  if (c < 0x80) return c >= 0x41 && c <= 0x5a ? String.fromCharCode(c + 0x20) : ch;
  if (MARK.test(ch)) return ''; // before upper case makes a letter of U+0345 (ͅ)
  // Lower, upper, lower again is case folding where lower case alone falls short (ß,
  // ẞ, ς, ſ, µ, ligatures), but for the dotless ı, which folding keeps as it is.
  const cased = ch === 'ı' ? ch : ch.toLowerCase().toUpperCase().toLowerCase();
  // Composed again: a Korean syllable stays one and never matches part of another.
  return cased.normalize('NFD').replace(MARKS, '').normalize('NFC');
}

/** A text as search compares it, folded one character at a time. */
export function fold(text) {
  let out = '';
  for (const ch of text) out += foldChar(ch);
  return out;
}

/**
 * The folded text with, for each of its code units, the offset in the original
 * where the character it came from starts and ends. A character that folds to nothing
 * (an accent written apart) belongs to the one before, so no range splits the two.
 */
function foldWithMap(text) {
  let folded = '';
  const starts = [];
  const ends = [];
  let last = 0; // where the units of the last character that folded to something start
  let i = 0;
  for (const ch of text) {
    const f = foldChar(ch);
    if (f.length) last = ends.length;
    else for (let k = last; k < ends.length; k++) ends[k] = i + ch.length;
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
