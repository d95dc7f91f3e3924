// Entry point: wires the session, library tree, document view and admin tools,
// and keeps the address (/v1/web/<folders>/<file>#heading) in step.

import { api, onUnauthorized } from './js/api.js';
import { LibraryTree } from './js/tree.js';
import { DocumentView } from './js/doc.js';
import { Session } from './js/login.js';
import { AdminPanel } from './js/admin.js';
import { SearchPanel } from './js/search.js';
import { showError, toast, copyText } from './js/ui.js';

const BASE = '/v1/web/';
const THEME_KEY = 'mkb.theme';
const $ = (id) => document.getElementById(id);

// Theme: follows the system unless the person picked one.
function applyTheme(theme) {
  if (theme) document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
}
applyTheme(localStorage.getItem(THEME_KEY));
$('theme-toggle').addEventListener('click', () => {
  const current = document.documentElement.dataset.theme ||
    (matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
  const next = current === 'dark' ? 'light' : 'dark';
  localStorage.setItem(THEME_KEY, next);
  applyTheme(next);
});

// Drawer for narrow screens.
const narrow = () => matchMedia('(max-width: 860px)').matches;
const sidebar = $('sidebar');
const scrim = $('scrim');
function setDrawer(open) {
  sidebar.classList.toggle('open', open);
  scrim.hidden = !open;
  $('drawer-toggle').setAttribute('aria-expanded', String(open));
}
$('drawer-toggle').addEventListener('click', () => setDrawer(!sidebar.classList.contains('open')));
scrim.addEventListener('click', () => setDrawer(false));

const docView = new DocumentView($('doc'), $('toc'));

/** The document named by the address, or null. */
function parseLocation() {
  let rest = location.pathname.startsWith(BASE) ? location.pathname.slice(BASE.length) : '';
  const parts = rest.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  });
  if (parts.length < 2) return null;
  const name = parts.pop();
  return { parent: parts.join('/'), name };
}

function docUrl(parent, name) {
  return BASE + [...parent.split('/'), name].map(encodeURIComponent).join('/');
}

async function openDocument(parent, name, { push = true, hash = '', terms = [] } = {}) {
  if (push) history.pushState(null, '', docUrl(parent, name) + hash);
  tree.setCurrent(parent, name);
  if (narrow()) setDrawer(false);
  try {
    await docView.load(parent, name, hash, { terms });
  } catch (err) {
    showError(err, `Could not open ${name}`);
  }
}

async function route() {
  const target = parseLocation();
  if (target) await openDocument(target.parent, target.name, { push: false, hash: location.hash });
  else { tree.setCurrent('', null); docView.showWelcome(); }
}

const tree = new LibraryTree($('tree'), {
  onOpen: (parent, name) => openDocument(parent, name),
  onSelect: (entry) => admin.setEntry(entry),
  onExitDown: () => search.focusFirst(),
});

const admin = new AdminPanel($('admin-panel'), sidebar, {
  onChanged: async (change) => {
    if (change && change.created) tree.reveal(change.created);
    if (change && change.into) tree.reveal({ type: 'dir', path: change.into });
    await loadLibrary();
    const cur = docView.current;
    if (change && change.deleted && cur && change.deleted.type === 'file' &&
        change.deleted.parent === cur.parent && change.deleted.name === cur.name) {
      history.pushState(null, '', BASE);
      await route();
    }
  },
});

function renderStats(counts = {}) {
  const parts = [];
  for (const k of ['Attacks', 'Defenses']) if (counts[k] !== undefined) parts.push(`${k} ${counts[k]}`);
  if (counts.PV !== undefined) parts.push(`Visits ${counts.PV}`);
  $('stats').textContent = parts.join(' · ');
}

async function loadLibrary() {
  try {
    const info = await api.info();
    admin.setLimits(info.limits);
    renderStats(info.counts);
    tree.setData(info.dirs, info.counts);
  } catch (err) {
    showError(err, 'Could not load the library');
  }
}

const session = new Session($('user-box'), $('login-dialog'), (s) => admin.setEnabled(s.isAdmin));
onUnauthorized(() => { session.fallBackToGuest(); });

// Filter box and keyboard shortcuts. What is typed narrows the tree's names at once
// and, after a pause, searches the documents' text; the matching sections are listed
// under the tree.
const filter = $('filter');
const search = new SearchPanel($('search'), filter, {
  href: docUrl,
  onOpen: (parent, name, hash, terms) => openDocument(parent, name, { hash, terms }),
  onPick: (text) => {
    filter.value = text;
    tree.setFilter(text);
    search.setQuery(text, { now: true });
    filter.focus();
  },
  // The arrows go through the matching names, then the text matches, as they are shown.
  onExitUp: () => (tree.hasNameMatches() ? tree.focusLast() : filter.focus()),
});
filter.addEventListener('input', () => {
  tree.setFilter(filter.value);
  search.setQuery(filter.value);
});
filter.addEventListener('keydown', (e) => {
  if (e.key === 'ArrowDown') {
    e.preventDefault();
    if (search.hasResults() && !tree.hasNameMatches()) search.focusFirst();
    else tree.focusFirst();
  }
  if (e.key === 'Escape') { filter.value = ''; tree.setFilter(''); search.setQuery(''); }
});
document.addEventListener('keydown', (e) => {
  const t = e.target;
  const typing = t instanceof HTMLInputElement || t instanceof HTMLTextAreaElement || t.isContentEditable;
  if (e.key === '/' && !typing && !e.ctrlKey && !e.metaKey && !e.altKey) {
    e.preventDefault();
    if (narrow()) setDrawer(true);
    filter.focus();
    filter.select();
  } else if (e.key === 'Escape' && sidebar.classList.contains('open')) {
    setDrawer(false);
  }
});

// In-page links: table of contents and heading anchors keep the address.
document.addEventListener('click', (e) => {
  const a = e.target.closest && e.target.closest('a[href^="#"]');
  if (!a || !docView.current) return;
  e.preventDefault();
  const hash = a.getAttribute('href');
  const url = docUrl(docView.current.parent, docView.current.name) + hash;
  history.pushState(null, '', url);
  docView.scrollTo(hash);
  if (a.classList.contains('anchor')) {
    // A heading's own anchor copies the link to that section.
    copyText(location.origin + url).then((ok) => {
      if (!ok) return toast('Could not copy the link; it is in the address bar.', 'error');
      a.classList.add('copied');
      setTimeout(() => a.classList.remove('copied'), 1500);
      toast('Link to this section copied.', 'info');
    });
  }
});
$('home-link').addEventListener('click', (e) => {
  e.preventDefault();
  history.pushState(null, '', BASE);
  route();
});
window.addEventListener('popstate', () => {
  const target = parseLocation();
  const cur = docView.current;
  if (target && cur && target.parent === cur.parent && target.name === cur.name) docView.scrollTo(location.hash);
  else route();
});

(async () => {
  await session.start();
  await loadLibrary();
  await route();
})();
