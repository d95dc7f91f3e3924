// Full-text search from the library's filter box: the sections whose text matches
// the typed words, under the tree, a page at a time, reachable with the keyboard.

import { api } from './api.js';
import { el } from './ui.js';

const DELAY = 180; // ms of quiet after a keystroke before the server is asked
const PAGE = 20;
const RECHECK = 2000; // ms between asks while the server is still indexing

/**
 * The server's snippet as nodes. It is escaped text with the matched words in
 * <mark>; it is parsed where nothing runs or loads, and only its text and marks
 * are kept, so any other markup in it would show as nothing worse than text.
 */
export function snippetNodes(html) {
  const template = el('template');
  template.innerHTML = html;
  const nodes = [];
  const walk = (parent) => {
    for (const node of parent.childNodes) {
      if (node.nodeType === Node.TEXT_NODE) nodes.push(document.createTextNode(node.data));
      else if (node.nodeType !== Node.ELEMENT_NODE) continue;
      else if (node.localName === 'mark') nodes.push(el('mark', {}, node.textContent));
      else walk(node);
    }
  };
  walk(template.content);
  return nodes;
}

/** The words to mark in the document: the snippet's marked words and the query's. */
function hitTerms(nodes, query) {
  const terms = [];
  let run = '';
  for (const node of nodes) {
    if (node.localName === 'mark') { run += node.textContent; continue; }
    if (run) terms.push(run); // marks side by side (single CJK characters) are one word
    run = '';
  }
  if (run) terms.push(run);
  return [...terms, ...query.split(/[\s"]+/).filter(Boolean)];
}

const docName = (fileName) => fileName.replace(/\.md$/i, '');

export class SearchPanel {
  /**
   * box: the element the results live in; input: the filter box, where Escape
   * returns. href(parent, name) is a document's address; onOpen(parent, name, hash,
   * terms) opens one; onPick(text) puts a suggested query in the filter box;
   * onExitUp() is called by ArrowUp on the first hit.
   */
  constructor(box, input, { href, onOpen, onPick, onExitUp }) {
    Object.assign(this, { box, input, href, onOpen, onPick, onExitUp });
    this.query = '';
    this.gen = 0; // bumped on every new ask; an answer for an older one is dropped
    this.controller = null;
    this.timer = 0;
    this.reset();

    const title = el('h2', { class: 'search-title', id: 'search-title' }, 'Text matches');
    this.status = el('span', { class: 'search-status', role: 'status' });
    this.note = el('p', { class: 'search-note', hidden: true });
    this.errorLine = el('p', { class: 'search-error', role: 'alert', hidden: true });
    this.suggest = el('p', { class: 'search-suggest', hidden: true });
    this.list = el('ol', { class: 'search-hits', 'aria-labelledby': 'search-title' });
    this.more = el('button', { type: 'button', class: 'btn btn-small search-more', hidden: true }, 'More results');
    box.replaceChildren(el('div', { class: 'search-head' }, title, this.status),
      this.note, this.errorLine, this.suggest, this.list, this.more);
    box.setAttribute('aria-labelledby', 'search-title');

    this.list.addEventListener('click', (e) => this.onClick(e));
    box.addEventListener('keydown', (e) => this.onKey(e));
    this.more.addEventListener('click', () => this.fetchPage(this.hits.length));
  }

  reset() {
    this.hits = [];
    this.estimate = 0;
    this.answered = false;
    this.indexing = null;
    this.suggestion = '';
    this.error = '';
  }

  /** The filter box changed; asks after a pause in typing, or at once with now. */
  setQuery(text, { now = false } = {}) {
    const query = text.trim();
    if (query === this.query && !now) return;
    this.cancel();
    this.query = query;
    if (!query) {
      this.reset();
      this.render();
      return;
    }
    this.box.setAttribute('aria-busy', 'true');
    this.timer = setTimeout(() => this.fetchPage(0), now ? 0 : DELAY);
    this.render();
  }

  cancel() {
    this.gen++;
    clearTimeout(this.timer);
    if (this.controller) this.controller.abort();
    this.controller = null;
  }

  async fetchPage(offset) {
    this.cancel();
    const gen = this.gen;
    const query = this.query;
    const controller = this.controller = new AbortController();
    const moreFocused = document.activeElement === this.more;
    this.box.setAttribute('aria-busy', 'true');
    try {
      const data = await api.search(query, { limit: PAGE, offset, signal: controller.signal });
      if (gen !== this.gen) return;
      const hits = Array.isArray(data.hits) ? data.hits : [];
      this.hits = offset ? [...this.hits, ...hits] : hits;
      this.estimate = Number(data.estimate) || 0;
      this.indexing = data.indexing ? data.progress || {} : null;
      this.suggestion = data.suggestion || '';
      this.error = '';
      this.answered = true;
      this.render();
      if (moreFocused) this.focusHit(offset);
      if (this.indexing && !offset) this.timer = setTimeout(() => this.recheck(), RECHECK);
    } catch (err) {
      if (gen !== this.gen) return; // withdrawn: a newer ask replaced it
      this.reset();
      this.answered = true;
      this.error = err.detail || err.message;
      this.render();
    } finally {
      if (gen === this.gen) {
        this.controller = null;
        this.box.removeAttribute('aria-busy');
      }
    }
  }

  /** While the index is being built, the first page is asked again as it grows. */
  recheck() {
    if (this.hits.length > PAGE) return; // more pages were asked for: leave them be
    // Not under the person's keyboard: the list would be built anew.
    if (this.box.contains(document.activeElement)) this.timer = setTimeout(() => this.recheck(), RECHECK);
    else this.fetchPage(0);
  }

  render() {
    this.box.hidden = !this.query;
    if (!this.query) return;
    const count = Math.max(this.estimate, this.hits.length);
    this.status.textContent = !this.answered ? 'Searching…'
      : this.error ? ''
        : count ? `${count} section${count === 1 ? '' : 's'}` : 'No text matches.';
    this.note.hidden = !this.indexing;
    if (this.indexing) {
      const { done = 0, total = 0 } = this.indexing;
      this.note.textContent = `Indexing… ${done}/${total} documents; results may be incomplete.`;
    }
    this.errorLine.hidden = !this.error;
    this.errorLine.textContent = this.error ? `Search failed: ${this.error}` : '';
    this.suggest.hidden = !this.suggestion;
    this.suggest.replaceChildren(...(this.suggestion ? ['Did you mean ',
      el('button', { type: 'button', class: 'link-btn', onclick: () => this.onPick(this.suggestion) }, this.suggestion),
      '?'] : []));
    this.list.replaceChildren(...this.hits.map((hit, i) => this.renderHit(hit, i)));
    this.more.hidden = !(this.hits.length && this.hits.length < this.estimate);
    const first = this.list.querySelector('a');
    if (first) first.tabIndex = 0;
  }

  renderHit(hit, i) {
    const snippet = snippetNodes(hit.snippet || '');
    const hash = hit.anchor ? `#${encodeURIComponent(hit.anchor)}` : '';
    const name = docName(hit.file_name);
    const link = el('a', { class: 'hit-link', href: this.href(hit.full_path, hit.file_name) + hash, tabindex: '-1' },
      el('span', { class: 'hit-doc' },
        el('span', { class: 'hit-name' }, name),
        hit.full_path ? el('span', { class: 'hit-path' }, hit.full_path) : null),
      hit.heading && hit.heading !== name ? el('span', { class: 'hit-heading' }, hit.heading) : null,
      snippet.length ? el('span', { class: 'hit-snippet' }, snippet) : null);
    link._open = () => this.onOpen(hit.full_path, hit.file_name, hash, hitTerms(snippet, this.query));
    link.dataset.index = i;
    return el('li', {}, link);
  }

  onClick(e) {
    const link = e.target.closest('a.hit-link');
    if (!link || e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
    e.preventDefault();
    for (const a of this.list.querySelectorAll('a[aria-current]')) a.removeAttribute('aria-current');
    link.setAttribute('aria-current', 'true');
    link._open();
  }

  /** The hits, then the button for more, in the order the arrows go. */
  stops() {
    return [...this.list.querySelectorAll('a.hit-link'), ...(this.more.hidden ? [] : [this.more])];
  }

  hasResults() { return !this.box.hidden && this.hits.length > 0; }

  focusHit(index) {
    const stops = this.stops();
    const target = stops[Math.min(index, stops.length - 1)];
    if (!target) return false;
    for (const s of stops) if (s.localName === 'a') s.tabIndex = -1;
    target.tabIndex = 0;
    target.focus();
    target.scrollIntoView({ block: 'nearest' });
    return true;
  }

  focusFirst() { return this.focusHit(0); }

  onKey(e) {
    const stops = this.stops();
    const idx = stops.indexOf(e.target);
    if (idx === -1) return;
    switch (e.key) {
      case 'ArrowDown': if (idx < stops.length - 1) this.focusHit(idx + 1); break;
      case 'ArrowUp': if (idx > 0) this.focusHit(idx - 1); else this.onExitUp(); break;
      case 'Home': this.focusHit(0); break;
      case 'End': this.focusHit(stops.length - 1); break;
      case 'Escape': e.stopPropagation(); this.input.focus(); break; // the drawer stays open
      default: return;
    }
    e.preventDefault();
  }
}
