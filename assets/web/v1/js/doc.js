// Document view: the HTML fragment of a document, its table of contents and
// the section currently in view.

import { api } from './api.js';
import { el } from './ui.js';
import { markTerms } from './marks.js';

// Third-party markup runs in a frame with an opaque origin (no allow-same-origin): its
// scripts work there but cannot reach this page, its token or its storage. Plain links
// in it open a new tab rather than replace the frame.
function sandboxedFrame(className, title, style, markup) {
  const frame = el('iframe', {
    class: className, title, loading: 'lazy',
    sandbox: 'allow-scripts allow-popups allow-popups-to-escape-sandbox',
    referrerpolicy: 'no-referrer',
  });
  frame.srcdoc = '<!doctype html><html><head><meta charset="utf-8"><base target="_blank">' +
    `<style>${style}</style></head><body>${markup}</body></html>`;
  return frame;
}

/** Chart widgets load the provider's code with scripts of their own. */
function isolateWidgets(root) {
  const frames = [];
  for (const box of root.querySelectorAll('.tradingview-widget-container')) {
    if (!box.querySelector('script')) continue;
    const frame = sandboxedFrame('widget-frame', 'Chart', 'html,body{margin:0;height:100%}', box.outerHTML);
    box.replaceWith(frame);
    frames.push(frame);
  }
  return frames;
}

// A tweet frame reports its content's height; the page takes it only within these
// bounds, so a card can neither vanish nor push the document out of reach. The browser
// lays out a frame of another origin only in view (outside it, measuring in the frame
// gives 0), so a card keeps the style sheet's height until it is first seen.
const TWEET_HEIGHT = { min: 80, max: 1200 };
const REPORT_HEIGHT = '<script>new ResizeObserver(() => parent.postMessage({ tweetHeight: ' +
  'Math.ceil(document.documentElement.getBoundingClientRect().height) }, "*")).observe(document.documentElement);</script>';

/** Tweet cards are the oEmbed service's markup, stored as it came. The error line is ours. */
function isolateTweets(root) {
  const frames = [];
  for (const card of root.querySelectorAll('.twitter-enclave-object:not(.error)')) {
    const frame = sandboxedFrame('tweet-frame', 'Tweet', 'html,body{margin:0}', card.innerHTML + REPORT_HEIGHT);
    card.replaceWith(frame);
    frames.push(frame);
  }
  return frames;
}

// What the converter writes outside the framed embeds, by element; every element may
// also carry class, style and title. Markup a tweet card slipped past its own end, or
// a stored file the converter did not write, loses everything else.
const KEEP = {
  p: [], br: [], hr: [], em: [], strong: [], code: [], pre: [], blockquote: [], ul: [], li: [],
  div: [], span: [], ol: ['start'], a: ['href'], img: ['src', 'alt'],
  h1: ['id'], h2: ['id'], h3: ['id'], h4: ['id'], h5: ['id'], h6: ['id'],
  iframe: ['src', 'width', 'height', 'frameborder', 'border', 'framespacing', 'scrolling',
    'allow', 'allowfullscreen', 'data-theme'],
};
const ANY = ['class', 'style', 'title'];

// The converter's rule for destinations: no script addresses, data: only for images.
function safeAddress(value, tag) {
  let url;
  try { url = new URL(value, document.baseURI); } catch { return false; }
  if (url.protocol === 'data:') return tag === 'img' && /^data:image\//i.test(url.href);
  return url.protocol !== 'javascript:' && url.protocol !== 'vbscript:';
}

function keepConverterMarkup(parent, frames) {
  for (const node of [...parent.children]) {
    if (frames.has(node)) continue;
    const tag = node.namespaceURI === 'http://www.w3.org/1999/xhtml' ? node.localName : '';
    const allowed = Object.hasOwn(KEEP, tag) ? KEEP[tag] : null;
    if (!allowed) {
      node.remove();
      continue;
    }
    for (const { name, value } of [...node.attributes]) {
      const ok = (ANY.includes(name) || allowed.includes(name)) &&
        (name !== 'href' && name !== 'src' || safeAddress(value, tag));
      if (!ok) node.removeAttribute(name);
    }
    keepConverterMarkup(node, frames);
  }
}

/**
 * The stored HTML of a document as nodes for the page. It is parsed in a template,
 * whose document never runs or loads anything, and leaves it only once third-party
 * markup is in sandboxed frames and the rest is cut to the converter's own: a hostile
 * card is never live in this page, not even for a moment.
 */
function storedContent(html) {
  const template = el('template');
  template.innerHTML = html;
  const root = template.content;
  const frames = new Set([...isolateWidgets(root), ...isolateTweets(root)]);
  keepConverterMarkup(root, frames);
  return root;
}

export class DocumentView {
  constructor(article, tocNav) {
    this.article = article;
    this.toc = tocNav;
    this.observer = null;
    this.loadSeq = 0;
    this.current = null;
    window.addEventListener('message', (e) => this.sizeTweet(e));
  }

  sizeTweet(e) {
    const height = e.data && e.data.tweetHeight;
    if (typeof height !== 'number' || !Number.isFinite(height)) return;
    const frame = [...this.article.querySelectorAll('.doc-body iframe.tweet-frame')]
      .find((f) => f.contentWindow === e.source);
    if (frame) frame.style.height = `${Math.min(Math.max(height, TWEET_HEIGHT.min), TWEET_HEIGHT.max)}px`;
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

  /**
   * Loads a document; resolves after it is in the page. Throws on failure. The
   * terms of a search that led here are marked in its text.
   */
  async load(parent, name, hash, { terms = [] } = {}) {
    const seq = ++this.loadSeq;
    this.article.setAttribute('aria-busy', 'true');
    try {
      const html = await api.html(parent, name);
      if (seq !== this.loadSeq) return; // a newer request won
      this.current = { parent, name };
      this.disconnect();
      const crumbs = el('div', { class: 'crumbs' }, ...parent.split('/').flatMap((p, i) =>
        i ? [el('span', { class: 'sep' }, ' / '), p] : [p]));
      const body = el('div', { class: 'doc-body' }, storedContent(html));
      this.article.replaceChildren(crumbs, body);
      const h1 = body.querySelector('h1');
      document.title = `${h1 ? h1.textContent.replace(/#\s*$/, '').trim() : name} · Marrow-KB`;
      this.buildToc(body);
      markTerms(body, terms);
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
