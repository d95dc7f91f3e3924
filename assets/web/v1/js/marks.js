// Marks words in a rendered document: every occurrence of a search's terms in the
// text gets <mark class="search-hit">, regardless of case and accents. Latin words
// match from the start of a word; Chinese, Japanese and Korean text anywhere.

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;
const WORD_CHAR = /[\p{L}\p{N}]/u;
// Text that is not reading matter, or not ours to change.
const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEXTAREA', 'IFRAME', 'SVG', 'MARK']);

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

/** Ranges [start, end) of the original text where the terms occur. */
function findRanges(text, terms) {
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

function textNodes(root) {
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT, {
    acceptNode(node) {
      for (let p = node.parentElement; p && p !== root; p = p.parentElement) {
        if (SKIP.has(p.tagName.toUpperCase()) || p.classList.contains('anchor')) return NodeFilter.FILTER_REJECT;
      }
      return node.data.trim() ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_REJECT;
    },
  });
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  return nodes;
}

/** Wraps the terms' occurrences below root; answers how many were marked. */
export function markTerms(root, terms) {
  const usable = usableTerms(terms);
  if (!usable.length) return 0;
  let count = 0;
  for (const node of textNodes(root)) {
    const ranges = findRanges(node.data, usable);
    if (!ranges.length) continue;
    const parts = [];
    let pos = 0;
    for (const [start, end] of ranges) {
      if (start > pos) parts.push(document.createTextNode(node.data.slice(pos, start)));
      const mark = document.createElement('mark');
      mark.className = 'search-hit';
      mark.textContent = node.data.slice(start, end);
      parts.push(mark);
      pos = end;
    }
    if (pos < node.data.length) parts.push(document.createTextNode(node.data.slice(pos)));
    node.replaceWith(...parts);
    count += ranges.length;
  }
  return count;
}
