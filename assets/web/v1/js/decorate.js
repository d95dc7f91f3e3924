// What the page adds to a document's stored HTML once it is in place: code blocks
// with syntax colours and a copy button, scrollable blocks reachable by keyboard,
// heading links that never sit alone on a line and say where they lead, an outline
// without skipped levels for screen readers, names for embedded frames, and the
// addresses that printing shows after links.

import { el, copyText, toast } from './ui.js';

// The highlighter is installed beside the front-end's files (scripts/install-deps);
// it is loaded the first time a document has a code block that names its language.
const HIGHLIGHTER = '/v1/web/vendor/highlight/highlight.min.js';
let highlighter = null;

function loadHighlighter() {
  if (!highlighter) {
    highlighter = import(HIGHLIGHTER).then((m) => m.default, (err) => {
      console.warn('code highlighting is not available:', err && err.message);
      return null;
    });
  }
  return highlighter;
}

/** The language a code element names with its language-… class, or ''. */
function languageOf(code) {
  const cls = [...code.classList].find((c) => c.startsWith('language-'));
  return cls ? cls.slice('language-'.length) : '';
}

/**
 * The highlighter's markup for a code block, cut to its own spans: text and
 * <span class="hljs-…"> only, so nothing but colour can come of it.
 */
function colouredNodes(markup) {
  const template = el('template');
  template.innerHTML = markup;
  const keep = (parent) => {
    for (const node of [...parent.childNodes]) {
      if (node.nodeType === Node.TEXT_NODE) continue;
      if (node.nodeType !== Node.ELEMENT_NODE || node.localName !== 'span') {
        node.replaceWith(document.createTextNode(node.textContent || ''));
        continue;
      }
      for (const { name } of [...node.attributes]) if (name !== 'class') node.removeAttribute(name);
      keep(node);
    }
  };
  keep(template.content);
  return template.content;
}

async function highlight(blocks) {
  const hljs = await loadHighlighter();
  if (!hljs) return;
  for (const code of blocks) {
    if (!code.isConnected) continue; // another document replaced this one
    if (code.querySelector('mark')) continue; // a search's marks outrank colours
    const language = languageOf(code);
    if (!hljs.getLanguage(language)) continue;
    const text = code.textContent;
    try {
      const { value } = hljs.highlight(text, { language, ignoreIllegals: true });
      const nodes = colouredNodes(value);
      if (nodes.textContent !== text) continue; // never change what the block says
      code.replaceChildren(nodes);
      code.classList.add('hljs');
    } catch (err) {
      console.warn('could not highlight a code block:', err && err.message);
    }
  }
}

// A block that scrolls sideways must be reachable with Tab, so its arrows scroll it.
const scrollWatch = new ResizeObserver((entries) => {
  for (const { target } of entries) {
    const scrolls = target.scrollWidth > target.clientWidth + 1 || target.scrollHeight > target.clientHeight + 1;
    if (scrolls) target.tabIndex = 0;
    else target.removeAttribute('tabindex');
  }
});

function codeBlocks(body) {
  const blocks = [];
  for (const pre of body.querySelectorAll('pre')) {
    const code = pre.querySelector(':scope > code');
    const box = el('div', { class: 'code-block' });
    const label = languageOf(code || pre);
    const copy = el('button', { type: 'button', class: 'copy-btn', 'aria-label': label ? `Copy ${label} code` : 'Copy code' }, 'Copy');
    copy.addEventListener('click', async () => {
      const ok = await copyText((code || pre).textContent);
      if (!ok) return toast('Could not copy the code; select it and copy by hand.', 'error');
      copy.textContent = 'Copied';
      copy.classList.add('copied');
      setTimeout(() => { copy.textContent = 'Copy'; copy.classList.remove('copied'); }, 1500);
    });
    pre.replaceWith(box);
    box.append(pre, copy);
    scrollWatch.observe(pre);
    if (code && label) blocks.push(code);
  }
  for (const table of body.querySelectorAll('table')) scrollWatch.observe(table);
  return blocks;
}

/** Heading links: named for their section, and bound to the heading's last word. */
function headingAnchors(body) {
  for (const a of body.querySelectorAll(':is(h1,h2,h3,h4,h5,h6) > a.anchor')) {
    const heading = a.parentElement;
    const text = [...heading.childNodes].filter((n) => n !== a).map((n) => n.textContent).join('').trim();
    a.setAttribute('aria-label', `Link to the section “${text}”`);
    const before = a.previousSibling;
    if (before && before.nodeType === Node.TEXT_NODE) before.data = before.data.replace(/\s+$/, '\u00a0');
  }
}

const FRAME_TITLES = [
  ['youtube-enclave-object', 'YouTube video'],
  ['bilibili-enclave-object', 'Bilibili video'],
  ['quail-enclave-object', 'Embedded page'],
];

function frameTitles(body) {
  for (const frame of body.querySelectorAll('iframe:not([title])')) {
    const known = FRAME_TITLES.find(([cls]) => frame.classList.contains(cls));
    frame.title = known ? known[1] : 'Embedded content';
  }
}

/** Printed pages cannot be clicked: each link's address is printed after it. */
function printAddresses(body) {
  for (const a of body.querySelectorAll('a[href]:not(.anchor)')) {
    const href = a.getAttribute('href');
    if (href.startsWith('#')) continue;
    const address = a.href;
    if (a.textContent.trim() === address || a.textContent.trim() === href) continue;
    a.dataset.printHref = address;
  }
}

/**
 * The outline as assistive technology reads it goes down one level at a time: a
 * heading that skips levels (an h4 straight after an h2) is announced one below the
 * heading before it. What is shown stays as written.
 */
function headingLevels(body) {
  const open = []; // the headings the current one lies under: [written level, announced level]
  for (const h of body.querySelectorAll('h1, h2, h3, h4, h5, h6')) {
    const level = Number(h.localName.slice(1));
    while (open.length && open[open.length - 1][0] >= level) open.pop();
    const announced = open.length ? Math.min(level, open[open.length - 1][1] + 1) : level;
    if (announced !== level) h.setAttribute('aria-level', String(announced));
    open.push([level, announced]);
  }
}

/**
 * Adds everything above to a document's body; resolves once its code is coloured
 * (the document is readable before that).
 */
export function decorate(body) {
  scrollWatch.disconnect(); // one document is shown at a time
  const blocks = codeBlocks(body);
  headingAnchors(body);
  headingLevels(body);
  frameTitles(body);
  printAddresses(body);
  return blocks.length ? highlight(blocks) : Promise.resolve();
}
