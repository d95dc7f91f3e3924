// Document view: the HTML fragment of a document, its table of contents and the
// section currently in view; the home page; what a reader is told when a document
// cannot be shown.

import { api } from './api.js';
import { el, detailLine } from './ui.js';
import { markTerms } from './marks.js';
import { decorate } from './decorate.js';
import { Contents } from './toc.js';
import { homePage } from './home.js';

// Third-party markup runs in a frame of its own page, which the server sends as a
// sandbox with an opaque origin (as the frame's sandbox attribute says too, without
// allow-same-origin): its scripts work there but cannot reach this page, its token or
// its storage, and this page's policy lets no script of the markup run here. The markup
// goes in the frame address's fragment, which never leaves the browser. Plain links in
// the frame open a new tab rather than replace it.
const FRAME_PAGE = '/v1/web/frame.html';

function sandboxedFrame(className, title, kind, markup) {
  const frame = el('iframe', {
    class: className, title, loading: 'lazy',
    sandbox: 'allow-scripts allow-popups allow-popups-to-escape-sandbox',
    referrerpolicy: 'no-referrer',
  });
  frame.src = `${FRAME_PAGE}#${encodeURIComponent(JSON.stringify({ kind, markup }))}`;
  return frame;
}

/** Chart widgets load the provider's code with scripts of their own. */
function isolateWidgets(root) {
  const frames = [];
  for (const box of root.querySelectorAll('.tradingview-widget-container')) {
    if (!box.querySelector('script')) continue;
    const frame = sandboxedFrame('widget-frame', 'Chart', 'widget', box.outerHTML);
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

/** Tweet cards are the oEmbed service's markup, stored as it came. The error line is ours. */
function isolateTweets(root) {
  const frames = [];
  for (const card of root.querySelectorAll('.twitter-enclave-object:not(.error):not(.placeholder)')) {
    const frame = sandboxedFrame('tweet-frame', 'Tweet', 'tweet', card.innerHTML);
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
export function storedContent(html) {
  const template = el('template');
  template.innerHTML = html;
  const root = template.content;
  const frames = new Set([...isolateWidgets(root), ...isolateTweets(root)]);
  keepConverterMarkup(root, frames);
  return root;
}

/** Whether a failed fetch means the document is not there (or its address names nothing). */
function isMissing(err) {
  const text = `${err && err.detail} ${err && err.message}`;
  return (err && (err.status === 404 || err.code === 10001)) || /no such file or directory|not a directory/i.test(text);
}

export class DocumentView {
  /**
   * article: where documents go; tocNav: the contents column. href(parent, name) is a
   * document's address; onSearch(text) puts text in the search box.
   */
  constructor(article, tocNav, { href, onSearch }) {
    this.article = article;
    this.contents = new Contents(tocNav);
    this.href = href;
    this.onSearch = onSearch;
    this.loadSeq = 0;
    this.current = null;
    this.home = false;
    window.addEventListener('message', (e) => this.sizeTweet(e));
  }

  sizeTweet(e) {
    const height = e.data && e.data.tweetHeight;
    if (typeof height !== 'number' || !Number.isFinite(height)) return;
    const frame = [...this.article.querySelectorAll('.doc-body iframe.tweet-frame')]
      .find((f) => f.contentWindow === e.source);
    if (frame) frame.style.height = `${Math.min(Math.max(height, TWEET_HEIGHT.min), TWEET_HEIGHT.max)}px`;
  }

  /** The home page, for the overview given (null while it loads). */
  showHome(info) {
    this.loadSeq++; // a document still on its way no longer replaces it
    this.current = null;
    this.home = true;
    this.contents.clear();
    this.article.removeAttribute('aria-busy');
    this.article.replaceChildren(homePage(info, this.href));
    document.title = 'Marrow-KB';
  }

  /** Another view (the editor, the versions) takes the document's place. */
  giveWay() {
    this.loadSeq++; // a document still on its way no longer replaces it
    this.current = null;
    this.home = false;
    this.contents.clear();
    this.article.removeAttribute('aria-busy');
  }

  /** A new overview: the home page, when shown, follows it. */
  libraryChanged(info) {
    if (this.home) {
      const focused = this.article.contains(document.activeElement);
      this.article.replaceChildren(homePage(info, this.href));
      if (focused) this.article.focus({ preventScroll: true });
    }
  }

  showMessage(title, text, { detail = '', actions = [] } = {}) {
    this.home = false;
    this.contents.clear();
    this.article.replaceChildren(el('div', { class: 'doc-error', role: 'alert' },
      el('h1', {}, title), text ? el('p', {}, text) : null,
      actions.length ? el('p', { class: 'doc-error-actions' }, actions) : null,
      detailLine(detail)));
  }

  /** What a reader is told when a document cannot be shown, with ways on. */
  showFailure(parent, name, err) {
    const home = el('a', { class: 'btn', href: '/v1/web/' }, 'Back to the library');
    const look = el('button', { type: 'button', class: 'btn', onclick: () => this.onSearch(name.replace(/\.md$/i, '')) },
      `Search for “${name.replace(/\.md$/i, '')}”`);
    const where = parent ? `in ${parent.split('/').join(' / ')}` : 'at the top of the library';
    if (isMissing(err)) {
      document.title = 'Document not found · Marrow-KB';
      this.showMessage('Document not found', `There is no document “${name}” ${where}. It may have been moved, renamed or deleted.`,
        { detail: err.message, actions: [home, look] });
    } else {
      document.title = 'Document not shown · Marrow-KB';
      const again = el('button', { type: 'button', class: 'btn', onclick: () => this.load(parent, name, location.hash).catch(() => {}) }, 'Try again');
      this.showMessage('This document could not be shown', `“${name}” ${where} could not be loaded just now.`,
        { detail: err.message, actions: [again, home] });
    }
  }

  /**
   * Loads a document; resolves after it is in the page. On failure the page says so
   * and the error is thrown on, marked as shown. The terms of a search that led here
   * are marked in its text.
   */
  async load(parent, name, hash, { terms = [], html: pending = null } = {}) {
    const seq = ++this.loadSeq;
    this.home = false;
    this.article.setAttribute('aria-busy', 'true');
    try {
      const html = await (pending || api.html(parent, name));
      if (seq !== this.loadSeq) return; // a newer request won
      this.current = { parent, name };
      const crumbs = el('div', { class: 'crumbs' }, ...parent.split('/').flatMap((p, i) =>
        i ? [el('span', { class: 'sep', 'aria-hidden': 'true' }, ' / '), p] : [p]));
      const body = el('div', { class: 'doc-body' }, storedContent(html));
      this.article.replaceChildren(crumbs, body);
      const h1 = body.querySelector('h1');
      document.title = `${h1 ? h1.textContent.replace(/#\s*$/, '').trim() : name} · Marrow-KB`;
      this.contents.build(body);
      markTerms(body, terms);
      decorate(body);
      this.scrollTo(hash, true);
    } catch (err) {
      if (seq === this.loadSeq) {
        this.current = null;
        this.showFailure(parent, name, err);
        err.shown = true;
      }
      throw err;
    } finally {
      if (seq === this.loadSeq) this.article.removeAttribute('aria-busy');
    }
  }

  /**
   * Scrolls to the heading named by a location hash ("#id", percent-encoded or not);
   * the contents keep it highlighted until the reader scrolls.
   */
  scrollTo(hash, instant = false) {
    if (!hash || hash === '#') {
      if (instant) window.scrollTo(0, 0);
      return false;
    }
    let id = hash.replace(/^#/, '');
    try { id = decodeURIComponent(id); } catch { /* keep as is */ }
    // Within the document: a heading may share its id with a part of the page.
    const target = this.article.querySelector(`[id="${CSS.escape(id)}"]`);
    if (!target) return false;
    target.scrollIntoView({ behavior: instant ? 'auto' : 'smooth', block: 'start' });
    this.contents.choose(id);
    return true;
  }
}
