// The library's home page: what changed lately, how much there is, and the keys
// that move around it.

import { el, joinPath } from './ui.js';

const RECENT = 8;
const CATEGORIES = ['Attacks', 'Defenses'];

/** Every document below a folder node, with the folder it is in. */
function documents(dir, parent = '', out = []) {
  for (const f of dir.files || []) out.push({ parent, name: f.name, modified: f.modified_at || 0 });
  for (const d of dir.dirs || []) {
    if (!d.name.startsWith('.')) documents(d, joinPath(parent, d.name), out);
  }
  return out;
}

const STEPS = [['year', 31536000], ['month', 2592000], ['week', 604800], ['day', 86400], ['hour', 3600], ['minute', 60]];

/**
 * "3 hours ago", "yesterday", "just now". Written out here: the browser's relative
 * time formatter costs a first visit tens of milliseconds to make.
 */
export function ago(seconds, now = Date.now() / 1000) {
  const diff = now - seconds;
  for (const [unit, size] of STEPS) {
    const n = Math.floor(diff / size);
    if (n < 1) continue;
    if (n === 1) return unit === 'day' ? 'yesterday' : `1 ${unit} ago`;
    return `${n} ${unit}s ago`;
  }
  return 'just now';
}

/** "2026-12-30 23:20", local time, without the browser's (slow to start) formatters. */
function localTime(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}

const KEYS = [
  ['/', 'search names and text'],
  ['↑ ↓', 'move through the library and the results'],
  ['→ ←', 'open and close a folder'],
  ['Enter', 'open'],
  ['Esc', 'clear the search'],
];

/**
 * The home page's content for an overview (null while it is on its way); href(parent,
 * name) is a document's address.
 */
export function homePage(info, href) {
  const page = el('div', { class: 'home' }, el('h1', {}, 'Marrow-KB'));
  if (!info) {
    page.append(el('p', { class: 'home-lead' }, 'Loading the library…'));
    return page;
  }
  const counts = info.counts || {};
  const total = CATEGORIES.reduce((n, c) => n + (counts[c] || 0), 0);
  page.append(el('p', { class: 'home-lead' }, total
    ? 'Choose a document from the library, or start with one of the latest.'
    : 'The library has no documents yet.'));
  page.append(el('ul', { class: 'home-counts', 'aria-label': 'The library in numbers' },
    ...CATEGORIES.map((c) => el('li', {}, el('strong', {}, String(counts[c] || 0)), ` ${c}`)),
    counts.PV !== undefined ? el('li', {}, el('strong', {}, String(counts.PV)), ' visits') : null));

  // Ties by name in code-point order: the browser's collator takes ~15 ms to start,
  // on the first visit's path.
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  const recent = documents(info.dirs || {}).filter((d) => d.parent)
    .sort((a, b) => b.modified - a.modified || byName(a, b)).slice(0, RECENT);
  if (recent.length) {
    page.append(el('h2', {}, 'Recently changed'), el('ol', { class: 'home-recent' }, recent.map((d) => {
      const when = d.modified ? new Date(d.modified * 1000) : null;
      return el('li', {},
        el('a', { href: href(d.parent, d.name) }, d.name.replace(/\.md$/i, '')),
        el('span', { class: 'home-where' }, d.parent),
        when ? el('time', { datetime: when.toISOString(), title: localTime(when) }, ago(d.modified)) : null);
    })));
  }
  page.append(el('h2', {}, 'Keys'), el('dl', { class: 'home-keys' },
    KEYS.flatMap(([k, what]) => [el('dt', {}, ...k.split(' ').map((x) => el('kbd', {}, x))), el('dd', {}, what)])));
  return page;
}
