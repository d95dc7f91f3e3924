// Marks words in a rendered document: every occurrence of a search's terms in the
// text gets <mark class="search-hit">, regardless of case and accents (fold.js says
// what matches).

import { termRanges, usableTerms } from './fold.js';

// Text that is not reading matter, or not ours to change.
const SKIP = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEXTAREA', 'IFRAME', 'SVG', 'MARK']);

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
    const ranges = termRanges(node.data, usable);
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
