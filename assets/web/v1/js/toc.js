// A document's table of contents: headings down to level 3 shown, deeper ones folded
// under their parent; the section in view is highlighted. A section chosen by a click
// (or by the address) keeps the highlight until the reader scrolls, so a short page
// that cannot bring it to the top still shows what was chosen.

import { el } from './ui.js';

const SHOWN_LEVELS = 3; // h1–h3; h4–h6 fold under their parent
const SCROLL_KEYS = new Set(['ArrowUp', 'ArrowDown', 'PageUp', 'PageDown', 'Home', 'End', ' ']);

function headingText(h) {
  const text = h.cloneNode(true);
  text.querySelectorAll('a.anchor').forEach((a) => a.remove());
  return text.textContent.trim();
}

/** Each heading with its level and the index of the heading it sits under (-1: none). */
function outline(heads) {
  const items = [];
  const stack = [];
  heads.forEach((h, i) => {
    const level = Number(h.tagName.slice(1));
    while (stack.length && items[stack[stack.length - 1]].level >= level) stack.pop();
    items.push({ h, level, parent: stack.length ? stack[stack.length - 1] : -1, text: headingText(h) });
    stack.push(i);
  });
  return items;
}

let lists = 0; // ids for the folded lists' controls

/**
 * One copy of the contents (the side column, or the one folded above the text);
 * onFold() is called when a fold opens or closes.
 */
function contentsList(items, onFold) {
  const prefix = `toc${++lists}`;
  const rows = items.map((item, i) => {
    const link = el('a', { href: `#${encodeURIComponent(item.h.id)}`, 'data-id': item.h.id }, item.text);
    return el('li', { class: `toc-h${item.level}`, id: `${prefix}-${i}`, 'data-index': i }, link);
  });
  const folded = (i) => items[i].level > SHOWN_LEVELS;
  const children = items.map(() => []);
  items.forEach((item, i) => { if (item.parent !== -1 && folded(i)) children[item.parent].push(i); });
  const open = new Set();
  const shown = (i) => !folded(i) || (open.has(items[i].parent) && shown(items[i].parent));
  const sync = () => rows.forEach((row, i) => { row.hidden = !shown(i); });
  children.forEach((kids, i) => {
    if (!kids.length) return;
    const toggle = el('button', {
      type: 'button', class: 'toc-fold', 'aria-expanded': 'false',
      'aria-controls': kids.map((k) => `${prefix}-${k}`).join(' '),
      'aria-label': `Subsections of ${items[i].text}`,
    }, '▸');
    toggle.addEventListener('click', () => {
      if (open.has(i)) open.delete(i); else open.add(i);
      toggle.setAttribute('aria-expanded', String(open.has(i)));
      toggle.textContent = open.has(i) ? '▾' : '▸';
      sync();
      onFold();
    });
    rows[i].prepend(toggle);
    rows[i].classList.add('has-fold');
  });
  sync();
  return el('ol', { class: 'toc-list' }, rows);
}

export class Contents {
  constructor(tocNav) {
    this.toc = tocNav;
    this.heads = [];
    this.items = [];
    this.inline = null;
    this.observer = null;
    this.visible = new Set();
    this.pinned = null; // id of the section chosen, until the reader scrolls
    this.active = null; // id of the section highlighted
    const release = () => {
      if (!this.pinned) return;
      this.pinned = null;
      this.update();
    };
    window.addEventListener('wheel', release, { passive: true });
    window.addEventListener('touchmove', release, { passive: true });
    window.addEventListener('keydown', (e) => {
      const t = e.target;
      const typing = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t.isContentEditable;
      if (SCROLL_KEYS.has(e.key) && !typing && !e.altKey) release();
    });
    // The page's scroll bar: a press on the document itself.
    window.addEventListener('pointerdown', (e) => { if (e.target === document.documentElement) release(); });
  }

  /** Builds the contents for the headings of body (a column and a folded copy before). */
  build(body) {
    this.clear();
    this.heads = [...body.querySelectorAll(':is(h1,h2,h3,h4,h5,h6)[id]')];
    if (this.heads.length < 2) return;
    this.items = outline(this.heads);
    const refold = () => this.highlight(this.active);
    this.toc.replaceChildren(el('h2', { class: 'toc-title' }, 'On this page'), contentsList(this.items, refold));
    this.toc.hidden = false;
    // Where the side column does not fit, the same list folds out above the text.
    this.inline = el('details', { class: 'toc-inline' }, el('summary', {}, 'On this page'), contentsList(this.items, refold));
    this.inline.addEventListener('click', (e) => { if (e.target.closest('a')) this.inline.open = false; });
    body.before(this.inline);
    this.observe();
  }

  clear() {
    if (this.observer) this.observer.disconnect();
    this.observer = null;
    this.visible.clear();
    this.heads = [];
    this.items = [];
    this.pinned = null;
    if (this.inline) this.inline.remove();
    this.inline = null;
    this.toc.hidden = true;
    this.toc.replaceChildren();
  }

  observe() {
    this.observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting) this.visible.add(e.target); else this.visible.delete(e.target);
      }
      this.update();
    }, { rootMargin: '-64px 0px -60% 0px' });
    this.heads.forEach((h) => this.observer.observe(h));
  }

  /** The section in view: the first heading in the top part of the window, else the last one above it. */
  update() {
    if (this.pinned || !this.heads.length) return;
    const active = this.heads.find((h) => this.visible.has(h)) ||
      this.heads.filter((h) => h.getBoundingClientRect().top < 80).pop() || this.heads[0];
    this.highlight(active.id);
  }

  /** Highlights a section chosen by the reader and keeps it until they scroll. */
  choose(id) {
    if (!this.heads.some((h) => h.id === id)) return;
    this.pinned = id;
    this.highlight(id);
  }

  highlight(id) {
    this.active = id;
    const index = this.items.findIndex((item) => item.h.id === id);
    for (const list of [this.toc, this.inline]) {
      if (!list) continue;
      for (const a of list.querySelectorAll('a[data-id]')) {
        a.classList.remove('active', 'active-within');
        a.removeAttribute('aria-current');
      }
      if (index === -1) continue;
      const rows = list.querySelectorAll('li[data-index]');
      const link = rows[index].querySelector(':scope > a');
      link.classList.add('active');
      link.setAttribute('aria-current', 'location');
      // A folded section shows as the open entry it lies under.
      let at = index;
      while (rows[at].hidden && this.items[at].parent !== -1) at = this.items[at].parent;
      if (at !== index) rows[at].querySelector(':scope > a').classList.add('active-within');
    }
  }
}
