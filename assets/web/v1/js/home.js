// The library's home page: what changed lately, how much there is, and the keys
// that move around it.

import { el } from './ui.js';
import { recentDocuments } from './library.js';
import { ago, localTime } from './time.js';

const RECENT = 8;
const CATEGORIES = ['Attacks', 'Defenses'];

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

  const recent = recentDocuments(info.dirs, RECENT);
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
