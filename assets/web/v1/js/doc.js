// Document view: the HTML fragment of a document, its table of contents and
// the section currently in view.

import { api } from './api.js';
import { el } from './ui.js';

/**
 * Chart widgets arrive as markup with scripts that load the provider's code. They
 * run in a sandboxed frame of their own, which cannot reach this page, its token
 * or its storage; every other script in a document stays inert.
 */
function isolateWidgets(body) {
  for (const box of body.querySelectorAll('.tradingview-widget-container')) {
    if (!box.querySelector('script')) continue;
    const frame = el('iframe', {
      class: 'widget-frame', title: 'Chart', loading: 'lazy',
      sandbox: 'allow-scripts allow-popups allow-popups-to-escape-sandbox',
      referrerpolicy: 'no-referrer',
    });
    frame.srcdoc = '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%}</style></head><body>' +
      box.outerHTML + '</body></html>';
    box.replaceWith(frame);
  }
}

export class DocumentView {
  constructor(article, tocNav) {
    this.article = article;
    this.toc = tocNav;
    this.observer = null;
    this.loadSeq = 0;
    this.current = null;
  }

  showWelcome() {
    this.current = null;
    this.disconnect();
    this.article.replaceChildren(el('div', { class: 'welcome' },
      el('h1', {}, 'Marrow-KB'),
      el('p', {}, 'Choose a document from the library.')));
    this.toc.hidden = true;
    document.title = 'Marrow-KB';
  }

  showMessage(title, detail) {
    this.disconnect();
    this.article.replaceChildren(el('div', { class: 'doc-error' },
      el('h1', {}, title), detail ? el('p', {}, detail) : null));
    this.toc.hidden = true;
  }

  /** Loads a document; resolves after it is in the page. Throws on failure. */
  async load(parent, name, hash) {
    const seq = ++this.loadSeq;
    this.article.setAttribute('aria-busy', 'true');
    try {
      const html = await api.html(parent, name);
      if (seq !== this.loadSeq) return; // a newer request won
      this.current = { parent, name };
      this.disconnect();
      const crumbs = el('div', { class: 'crumbs' }, ...parent.split('/').flatMap((p, i) =>
        i ? [el('span', { class: 'sep' }, ' / '), p] : [p]));
      const body = el('div', { class: 'doc-body' });
      body.innerHTML = html;
      isolateWidgets(body);
      this.article.replaceChildren(crumbs, body);
      const h1 = body.querySelector('h1');
      document.title = `${h1 ? h1.textContent.replace(/#\s*$/, '').trim() : name} · Marrow-KB`;
      this.buildToc(body);
      this.scrollTo(hash, true);
    } catch (err) {
      if (seq === this.loadSeq) {
        this.current = null;
        this.showMessage('This document could not be shown', err.message);
      }
      throw err;
    } finally {
      if (seq === this.loadSeq) this.article.removeAttribute('aria-busy');
    }
  }

  headings() {
    return [...this.article.querySelectorAll('.doc-body :is(h1,h2,h3,h4,h5,h6)[id]')];
  }

  buildToc() {
    const heads = this.headings();
    if (heads.length < 2) {
      this.toc.hidden = true;
      this.toc.replaceChildren();
      return;
    }
    const list = () => el('ol', { class: 'toc-list' }, heads.map((h) => {
      const text = h.cloneNode(true);
      text.querySelectorAll('a.anchor').forEach((a) => a.remove());
      return el('li', { class: `toc-${h.tagName.toLowerCase()}` },
        el('a', { href: `#${encodeURIComponent(h.id)}`, 'data-id': h.id }, text.textContent.trim()));
    }));
    this.toc.replaceChildren(el('h2', { class: 'toc-title' }, 'On this page'), list());
    this.toc.hidden = false;
    // Where the side column does not fit, the same list folds out above the text.
    const inline = el('details', { class: 'toc-inline' }, el('summary', {}, 'On this page'), list());
    inline.addEventListener('click', (e) => { if (e.target.closest('a')) inline.open = false; });
    this.article.querySelector('.crumbs').after(inline);
    this.observe(heads);
  }

  observe(heads) {
    const visible = new Set();
    this.observer = new IntersectionObserver((entries) => {
      for (const e of entries) {
        if (e.isIntersecting) visible.add(e.target); else visible.delete(e.target);
      }
      let active = heads.find((h) => visible.has(h));
      if (!active) {
        // Between headings: the last one above the viewport's top.
        active = heads.filter((h) => h.getBoundingClientRect().top < 80).pop() || heads[0];
      }
      this.highlight(active.id);
    }, { rootMargin: '-64px 0px -60% 0px' });
    heads.forEach((h) => this.observer.observe(h));
  }

  highlight(id) {
    for (const a of [...this.toc.querySelectorAll('a[data-id]'), ...this.article.querySelectorAll('.toc-inline a[data-id]')]) {
      const on = a.dataset.id === id;
      a.classList.toggle('active', on);
      if (on) a.setAttribute('aria-current', 'location'); else a.removeAttribute('aria-current');
    }
  }

  /** Scrolls to the heading named by a location hash ("#id", percent-encoded or not). */
  scrollTo(hash, instant = false) {
    if (!hash || hash === '#') {
      if (instant) window.scrollTo(0, 0);
      return false;
    }
    let id = hash.replace(/^#/, '');
    try { id = decodeURIComponent(id); } catch { /* keep as is */ }
    const target = document.getElementById(id);
    if (!target) return false;
    target.scrollIntoView({ behavior: instant ? 'auto' : 'smooth', block: 'start' });
    this.highlight(id);
    return true;
  }

  disconnect() {
    if (this.observer) this.observer.disconnect();
    this.observer = null;
  }
}
