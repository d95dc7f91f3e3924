// A document's versions, from the server's history: newest first, each compared line
// by line with the document as it is now, and any of them restored (a save of its
// text over the current version, so the restore is itself a new version).

import { api, VERSION_CONFLICT } from './api.js';
import { el, toast, showError } from './ui.js';
import { diffLines, diffStats, lines } from './diff.js';
import { diffView } from './editor.js';
import { ago } from './time.js';

const ACTION_NAMES = {
  import: 'in the library when the history began', upload: 'uploaded', save: 'saved', move: 'moved',
  delete: 'deleted', order: 'ranked', mkdir: 'folder made', restore: 'restored', outside: 'changed on disk',
  recovered: 'finished after an interruption',
};

export class Versions {
  /** host: where the panel is drawn; onDone(restored) leaves it. */
  constructor(host, { onDone }) {
    this.host = host;
    this.onDone = onDone;
  }

  async show(parent, name) {
    this.parent = parent;
    this.name = name;
    let versions;
    try {
      [{ versions }, this.current] = await Promise.all([api.history(parent, name), api.source(parent, name)]);
    } catch (err) {
      showError(err, `Could not read the history of ${name}`);
      return false;
    }
    this.list = el('ol', { class: 'versions-list', 'aria-label': 'Versions' });
    this.detail = el('div', { class: 'versions-detail', 'aria-live': 'polite' });
    for (const v of versions) this.list.append(this.row(v));
    this.host.replaceChildren(el('div', { class: 'versions' },
      el('div', { class: 'editor-head' },
        el('h1', { class: 'editor-title' }, `Versions of ${name.replace(/\.md$/i, '')}`),
        el('span', { class: 'editor-where' }, parent.split('/').join(' / ')),
        el('span', { class: 'spacer' }),
        el('button', { type: 'button', class: 'btn', onclick: () => this.onDone(false) }, 'Close')),
      versions.length ? null : el('p', {}, 'The history holds no version of this document.'),
      el('div', { class: 'versions-panes' }, this.list, this.detail)));
    const first = this.list.querySelector('button');
    if (first) first.focus();
    return true;
  }

  row(v) {
    const when = new Date(v.time * 1000);
    const button = el('button', { type: 'button', class: 'version-btn', disabled: v.deleted },
      el('span', { class: 'version-action' }, ACTION_NAMES[v.action] || v.action),
      el('time', { datetime: when.toISOString() }, ago(v.time)),
      el('span', { class: 'version-size' }, v.deleted ? '' : `${v.size} bytes`));
    button.addEventListener('click', () => this.select(v, button));
    return el('li', {}, button);
  }

  async select(v, button) {
    for (const b of this.list.querySelectorAll('[aria-current]')) b.removeAttribute('aria-current');
    button.setAttribute('aria-current', 'true');
    let text;
    try {
      text = await api.version(v.id, this.parent, this.name);
    } catch (err) {
      showError(err, 'Could not read that version');
      return;
    }
    const script = diffLines(lines(this.current.text), lines(text));
    const same = text === this.current.text;
    const restore = el('button', { type: 'button', class: 'btn btn-primary', disabled: same }, 'Restore this version');
    restore.addEventListener('click', () => this.restore(text));
    const stats = script ? diffStats(script) : null;
    this.detail.replaceChildren(
      el('p', { class: 'versions-summary' }, same ? 'The same as the document now.'
        : stats ? `Against the document now: ${stats.removed} line${stats.removed === 1 ? '' : 's'} there would go, ` +
          `${stats.added} come back.` : 'Too different to compare line by line.'),
      el('div', { class: 'dialog-actions' }, restore),
      script ? diffView(script) : el('pre', { class: 'conflict-text', tabindex: '0' }, text));
  }

  async restore(text) {
    try {
      await api.save(this.parent, this.name, text, this.current.version);
      toast('Version restored.', 'info');
      this.onDone(true);
    } catch (err) {
      if (err.code === VERSION_CONFLICT) {
        toast('The document changed meanwhile; look again before restoring.', 'error', { detail: err.message });
        this.show(this.parent, this.name);
      } else {
        showError(err, 'Could not restore that version');
      }
    }
  }
}
