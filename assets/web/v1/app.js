// Entry point: wires the session, library tree, document view and admin tools,
// and keeps the address (/v1/web/<folders>/<file>#heading) in step.

import { api, onUnauthorized } from './js/api.js';
import { LibraryTree } from './js/tree.js';
import { DocumentView } from './js/doc.js';
import { Session } from './js/login.js';
import { AdminPanel } from './js/admin.js';
import { SearchPanel } from './js/search.js';
import { showError, toast, copyText } from './js/ui.js';
import { WEB_BASE, docPageUrl, joinPath, pageDocument } from './js/paths.js';
import { folderPaths, locateEntry } from './js/library.js';

const THEME_KEY = 'mkb.theme';
// The page's parts, found once: a document's headings may carry the same ids.
const $ = ((parts) => (id) => parts[id] || (parts[id] = document.getElementById(id)))({});
for (const id of ['sidebar', 'scrim', 'drawer-toggle', 'theme-toggle', 'doc', 'toc', 'tree', 'admin-panel',
  'user-box', 'login-dialog', 'filter', 'search', 'stats', 'home-link', 'main', 'skip-link']) $(id);

/**
 * The first requests start before anything else: the document of the address (it
 * needs no token) and the overview, beside the sign-in.
 */
const firstTarget = pageDocument(location.pathname);
const firstDocument = firstTarget ? api.html(firstTarget.parent, firstTarget.name) : null;
if (firstDocument) firstDocument.catch(() => {}); // its failure is shown where it is awaited
const firstInfo = api.info().catch(() => null);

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

let info = null; // the overview last loaded

const docView = new DocumentView($('doc'), $('toc'), {
  href: docPageUrl,
  onSearch: (text) => {
    if (narrow()) setDrawer(true);
    filter.value = text;
    tree.setFilter(text);
    search.setQuery(text, { now: true });
    filter.focus();
  },
});

// The editor and the versions take the document's place; leaving them asks first
// when there are unsaved changes. Their code is loaded when the administrator first
// asks for them: readers never fetch it.
let workspace = null; // 'editor' | 'versions' | null
let editor = null;
let versions = null;
async function workspaces() {
  if (editor) return;
  const [{ Editor }, { Versions }] = await Promise.all([import('./js/editor.js'), import('./js/versions.js')]);
  editor = new Editor($('doc'), {
    onClose: () => { workspace = null; route(); },
    onSaved: async ({ parent, name, created }) => {
      if (created) {
        tree.reveal({ type: 'file', parent, name, path: joinPath(parent, name) });
        history.replaceState(null, '', docPageUrl(parent, name));
      }
      await loadLibrary();
      tree.setCurrent(parent, name);
    },
  });
  versions = new Versions($('doc'), { onDone: () => { workspace = null; route(); } });
}

async function leaveWorkspace() {
  if (workspace === 'editor' && !(await editor.mayLeave())) return false;
  if (workspace === 'editor') editor.open = false;
  workspace = null;
  return true;
}

async function openWorkspace(kind, parent, name) {
  if (!(await leaveWorkspace())) return;
  try {
    await workspaces();
  } catch (err) {
    showError(err, 'Could not load the editor');
    return;
  }
  docView.giveWay();
  if (narrow()) setDrawer(false);
  const shown = kind === 'editor' ? await editor.edit(parent, name) : await versions.show(parent, name);
  if (!shown) return route();
  workspace = kind;
  if (name) {
    history.pushState(null, '', docPageUrl(parent, name));
    tree.setCurrent(parent, name);
  }
  document.title = `${kind === 'editor' ? 'Editing' : 'Versions of'} ${name || 'a new document'} · Marrow-KB`;
}

async function openDocument(parent, name, { push = true, hash = '', terms = [], html = null } = {}) {
  if (!(await leaveWorkspace())) return;
  if (push) history.pushState(null, '', docPageUrl(parent, name) + hash);
  tree.setCurrent(parent, name);
  if (narrow()) setDrawer(false);
  try {
    await docView.load(parent, name, hash, { terms, html });
  } catch (err) {
    if (!err.shown) showError(err, `Could not open ${name}`);
  }
}

async function route() {
  if (!(await leaveWorkspace())) return;
  const target = pageDocument(location.pathname);
  if (target) await openDocument(target.parent, target.name, { push: false, hash: location.hash });
  else { tree.setCurrent('', null); docView.showHome(info); }
}

/**
 * Moves an entry to a place among its folder's entries with the server's own
 * one-place moves, asking the overview after each, until it stands there: ranks
 * with gaps or repeats take more than one move per place. One move at a time; the
 * focus follows the entry in the tree when the move started there.
 */
let moving = false;
async function reorder(entry, index, { focusTree = false } = {}) {
  if (moving) return;
  moving = true; // a click that comes while an entry moves is dropped
  let at = locateEntry(info && info.dirs, entry);
  const limit = at ? 2 * at.entries.length + 2 : 0;
  try {
    for (let step = 0; at && at.order && step < limit; step++) {
      const goal = Math.max(0, Math.min(index, at.lastRanked));
      if (at.index === goal) break;
      await (at.index > goal ? api.moveUp : api.moveDown)(entry.parent, entry.name);
      const before = at;
      applyInfo(await api.info());
      at = locateEntry(info.dirs, entry);
      if (at && at.index === before.index && at.order === before.order) {
        throw new Error('the server left it where it was');
      }
    }
  } catch (err) {
    showError(err, `Could not move ${entry.name}`);
    await loadLibrary();
  } finally {
    moving = false;
  }
  if (focusTree) tree.focusKey(`${entry.type === 'dir' ? 'd' : 'f'}:${entry.path}`);
}

const tree = new LibraryTree($('tree'), {
  onOpen: (parent, name) => openDocument(parent, name),
  onSelect: (entry) => admin.setEntry(entry),
  onExitDown: () => search.focusFirst(),
  onReorder: (entry, index, how) => reorder(entry, index, how),
  onMoveInto: (entry, folder) => admin.moveInto(entry, folder),
});

const admin = new AdminPanel($('admin-panel'), sidebar, {
  locate: (entry) => tree.locate(entry),
  onReorder: (entry, index) => reorder(entry, index),
  onEdit: (parent, name) => openWorkspace('editor', parent, name),
  onVersions: (parent, name) => openWorkspace('versions', parent, name),
  folders: () => folderPaths(info && info.dirs),
  onChanged: async (change) => {
    if (change && change.created) tree.reveal(change.created);
    if (change && change.into) tree.reveal({ type: 'dir', path: change.into });
    if (change && change.moved) tree.reveal(change.moved.to);
    await loadLibrary();
    const shown = docView.current;
    if (change && change.moved && shown) {
      // The document shown, or the folder it is in, moved: follow it there.
      const { from, to } = change.moved;
      const was = joinPath(shown.parent, shown.name);
      if (was === from.path || was.startsWith(`${from.path}/`)) {
        const now = to.path + was.slice(from.path.length);
        const at = now.lastIndexOf('/');
        await openDocument(now.slice(0, at), now.slice(at + 1), { push: false });
        history.replaceState(null, '', docPageUrl(now.slice(0, at), now.slice(at + 1)));
      }
    }
    const cur = docView.current;
    if (change && change.deleted && cur && change.deleted.type === 'file' &&
        change.deleted.parent === cur.parent && change.deleted.name === cur.name) {
      history.pushState(null, '', WEB_BASE);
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

function applyInfo(data) {
  info = data;
  admin.setLimits(info.limits);
  renderStats(info.counts);
  tree.setData(info.dirs, info.counts);
  admin.render();
  docView.libraryChanged(info);
}

async function loadLibrary(pending = null) {
  try {
    const data = (pending && await pending) || await api.info();
    applyInfo(data);
  } catch (err) {
    showError(err, 'Could not load the library');
  }
}

const session = new Session($('user-box'), $('login-dialog'), (s) => {
  admin.setEnabled(s.isAdmin);
  tree.setReorderable(s.isAdmin);
});
onUnauthorized(() => { session.fallBackToGuest(); });

// Filter box and keyboard shortcuts. What is typed narrows the tree's names at once
// and, after a pause, searches the documents' text; the matching sections are listed
// under the tree.
const filter = $('filter');
const search = new SearchPanel($('search'), filter, {
  href: docPageUrl,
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

// The skip link goes to the document (or the home page) without touching the address.
$('skip-link').addEventListener('click', (e) => {
  e.preventDefault();
  if (narrow()) setDrawer(false);
  $('doc').focus();
  $('doc').scrollIntoView({ block: 'start' });
});

/** A heading's own anchor copies the link to its section. */
function copySectionLink(a, url) {
  copyText(location.origin + url).then((ok) => {
    if (!ok) return toast('Could not copy the link; it is in the address bar.', 'error');
    a.classList.add('copied');
    setTimeout(() => a.classList.remove('copied'), 1500);
    toast('Link to this section copied.', 'info');
  });
}

// Links in a document, its contents and the home page: to a heading of the same
// document they scroll, to another document they go through this page's router (no
// reload); everything else, and any click meant for a new tab, is the browser's.
document.addEventListener('click', (e) => {
  const a = e.target.closest && e.target.closest('a[href]');
  if (!a || !a.closest('#doc, #toc') || e.defaultPrevented) return;
  if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey || a.target === '_blank' || a.hasAttribute('download')) return;
  const url = new URL(a.href, location.href);
  if (url.origin !== location.origin || !url.pathname.startsWith(WEB_BASE)) return;
  const cur = docView.current;
  const inPage = a.getAttribute('href').startsWith('#') && cur;
  const target = inPage ? cur : pageDocument(url.pathname);
  e.preventDefault();
  if (!target) {
    history.pushState(null, '', url.pathname + url.hash);
    route();
    return;
  }
  if (cur && target.parent === cur.parent && target.name === cur.name) {
    const address = docPageUrl(cur.parent, cur.name) + url.hash;
    history.pushState(null, '', address);
    if (!url.hash) window.scrollTo({ top: 0, behavior: 'smooth' });
    else docView.scrollTo(url.hash);
    if (a.classList.contains('anchor')) copySectionLink(a, address);
    return;
  }
  openDocument(target.parent, target.name, { hash: url.hash });
});
$('home-link').addEventListener('click', (e) => {
  if (e.button !== 0 || e.ctrlKey || e.metaKey || e.shiftKey || e.altKey) return;
  e.preventDefault();
  history.pushState(null, '', WEB_BASE);
  route();
});
window.addEventListener('popstate', () => {
  const target = pageDocument(location.pathname);
  const cur = docView.current;
  if (workspace) { route(); return; }
  if (target && cur && target.parent === cur.parent && target.name === cur.name) docView.scrollTo(location.hash);
  else route();
});

// The document of a deep link is on its way already; it is shown as soon as it comes,
// while the sign-in and the overview finish beside it.
if (!firstTarget) docView.showHome(null);
Promise.all([
  session.start(),
  loadLibrary(firstInfo),
  firstTarget ? openDocument(firstTarget.parent, firstTarget.name, { push: false, hash: location.hash, html: firstDocument }) : null,
]);
