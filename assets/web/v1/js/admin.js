// Administrator tools for the selected tree entry: new folder, new document, upload
// (picker or drag-and-drop, progress per file), edit, versions, download, rename or
// move, delete, moves up and down; the documents deleted lately, to bring back; and a
// line when the server's history keeps no versions or had to start afresh.

import { api } from './api.js';
import { el, toast, showError, confirmDialog, promptDialog, openModal } from './ui.js';
import { joinPath } from './paths.js';
import { ago } from './time.js';

/**
 * The plan of an import, and the choice: 'import', 'replace' (existing documents
 * written over) or null.
 */
function importDialog(plan, where) {
  const dlg = document.querySelector('body > #confirm-dialog');
  const existing = plan.skipped.filter((s) => s.why.startsWith('the library holds it already')).length;
  const list = (title, items) => (items.length ? el('details', {}, el('summary', {}, `${title} (${items.length})`),
    el('ul', { class: 'import-list' }, ...items.map((i) => el('li', {}, typeof i === 'string' ? i : `${i.path}: ${i.why}`)))) : null);
  return new Promise((resolve) => {
    dlg.replaceChildren(el('form', { method: 'dialog', class: 'dialog-body import-plan' },
      el('h2', {}, 'Import'),
      el('p', {}, `Into ${where}: ${plan.added.length} new documents, ${plan.folders.length} new folders` +
        (existing ? `; ${existing} the library holds already` : '') + '.'),
      ...[list('New documents', plan.added), list('New folders', plan.folders), list('Skipped', plan.skipped),
        list('Refused', plan.refused)].filter(Boolean),
      el('div', { class: 'dialog-actions' },
        el('button', { value: 'cancel', class: 'btn' }, 'Cancel'),
        existing ? el('button', { value: 'replace', class: 'btn btn-danger' }, `Import, replacing ${existing}`) : null,
        el('button', { value: 'import', class: 'btn btn-primary' }, 'Import'))));
    dlg.addEventListener('close', () => resolve(['import', 'replace'].includes(dlg.returnValue) ? dlg.returnValue : null), { once: true });
    dlg.returnValue = '';
    openModal(dlg, dlg.querySelector('button[value="import"]'));
  });
}

export class AdminPanel {
  /**
   * onChanged(change) reloads the library after a change; locate(entry) tells where
   * an entry stands in its folder (index, rank, last ranked index, the folder's
   * entries); onReorder(entry, index) moves it there; onEdit(parent, name) opens the
   * editor (name null: a new document); onVersions(parent, name) the versions;
   * folders() lists the library's folders, for moves.
   */
  constructor(panel, dropZone, { onChanged, locate, onReorder, onEdit, onVersions, folders }) {
    this.panel = panel;
    this.dropZone = dropZone;
    this.onChanged = onChanged;
    this.locate = locate;
    this.onReorder = onReorder;
    this.onEdit = onEdit;
    this.onVersions = onVersions;
    this.folders = folders;
    this.deletedOpen = false;
    this.enabled = false;
    this.entry = null;
    this.limits = { dir_depth: 10, filename_max_length: 127 };
    this.bindDrop();
  }

  setEnabled(on) {
    this.enabled = on;
    this.panel.hidden = !on;
    if (on) this.checkHistory();
    this.render();
  }

  /** Asks the server how its history is; the box is drawn again when that changed. */
  async checkHistory() {
    this.historyAsked = Date.now();
    let state = null;
    try { state = await api.historyStatus(); } catch { state = null; }
    const changed = JSON.stringify(state) !== JSON.stringify(this.historyState || null);
    this.historyState = state;
    if (changed && this.enabled) this.render();
  }

  /** A line when the history keeps no versions, or when a damaged one was set aside. */
  historyLine() {
    const h = this.historyState;
    if (!h || (h.ready && !h.set_aside)) return null;
    const said = [];
    if (!h.ready) said.push(`The history is not keeping versions: ${h.error}.`);
    if (h.set_aside) {
      said.push(`A damaged history was set aside as ${h.set_aside} (${h.set_aside_error}); a new one started from the library.`);
    }
    return el('p', { class: 'history-state form-error', role: 'status' }, said.join(' '));
  }

  setLimits(limits) { if (limits) this.limits = { ...this.limits, ...limits }; }

  setEntry(entry) {
    this.entry = entry;
    this.render();
  }

  /** The folder new folders and uploads go into. */
  targetFolder() {
    if (!this.entry) return '';
    return this.entry.type === 'dir' ? this.entry.path : this.entry.parent;
  }

  render() {
    if (!this.enabled) { this.panel.replaceChildren(); return; }
    // Looked at again now and then, as changes are made.
    if (Date.now() - (this.historyAsked || 0) > 30_000) this.checkHistory();
    // The button that had the focus keeps it across the redraw, when it is still there.
    const focused = this.panel.contains(document.activeElement) ? document.activeElement.getAttribute('aria-label') ||
      document.activeElement.textContent : null;
    const e = this.entry;
    const folder = this.targetFolder();
    const btn = (label, fn, attrs = {}) => el('button', { type: 'button', class: 'btn btn-small', ...attrs, onclick: fn }, label);
    const actions = el('div', { class: 'admin-actions' });
    if (folder) {
      actions.append(btn('New folder', () => this.mkdir()), btn('New document', () => this.onEdit(folder, null)),
        btn('Upload…', () => picker.click()));
    }
    if (e && e.type === 'file') {
      actions.append(btn('Edit', () => this.onEdit(e.parent, e.name)), btn('Versions', () => this.onVersions(e.parent, e.name)));
    }
    const isCategory = e && e.type === 'dir' && !e.parent;
    if (e && !isCategory) {
      const at = this.locate(e);
      const ranked = !!(at && at.order);
      const move = (symbol, name, index, can, edge) => btn(symbol, () => this.onReorder(e, index), {
        'aria-label': name, disabled: !can,
        title: can ? name : ranked ? `Already at the ${edge}` : 'Not ranked in its folder, so it keeps its place after the ranked entries',
      });
      actions.append(
        move('▲', 'Move up', at ? at.index - 1 : 0, ranked && at.index > 0, 'top'),
        move('▼', 'Move down', at ? at.index + 1 : 0, ranked && at.index < at.lastRanked, 'bottom'));
      if (e.type === 'file') actions.append(btn('Download', () => this.download()));
      actions.append(btn('Rename or move…', () => this.moveDialog()));
      actions.append(btn('Delete', () => this.remove(), { class: 'btn btn-small btn-danger' }));
    }
    const picker = el('input', { type: 'file', class: 'upload-file', accept: '.md,text/markdown', multiple: true, hidden: true });
    picker.addEventListener('change', () => { this.uploadAll([...picker.files]); picker.value = ''; });
    this.progress = this.progress || el('ul', { class: 'uploads' });
    this.panel.replaceChildren(...[
      el('div', { class: 'admin-head' }, el('strong', {}, 'Admin'),
        el('span', { class: 'admin-target', title: e ? e.path : '' },
          e ? e.path : 'Select a folder or document')),
      this.historyLine(), actions, picker,
      folder ? el('p', { class: 'hint' }, `Drop .md files on the library to upload into ${folder}`) : null,
      this.progress, this.deletedSection(), this.exportSection()].filter(Boolean));
    if (focused) {
      const again = [...actions.querySelectorAll('button')].find((b) =>
        (b.getAttribute('aria-label') || b.textContent) === focused);
      if (again && !again.disabled) again.focus();
      else if (again) { const other = actions.querySelector('button:not(:disabled)'); if (other) other.focus(); }
    }
  }

  /** The whole library as one archive, saved by the browser. */
  exportSection() {
    const format = el('select', { class: 'export-format', 'aria-label': 'Archive format' },
      ...['tar.gz', 'zip', 'tar'].map((f) => el('option', { value: f }, f)));
    const html = el('input', { type: 'checkbox', class: 'export-html' });
    const status = el('span', { class: 'hint export-status', role: 'status' });
    const go = el('button', { type: 'button', class: 'btn btn-small' }, 'Export library');
    go.addEventListener('click', async () => {
      go.disabled = true;
      status.textContent = 'Exporting…';
      try {
        const { blob, name } = await api.exportLibrary(format.value, html.checked, (bytes) => {
          status.textContent = `Exporting… ${(bytes / 1e6).toFixed(1)} MB`;
        });
        const link = el('a', { href: URL.createObjectURL(blob), download: name, hidden: true });
        document.body.append(link);
        link.click();
        link.remove();
        setTimeout(() => URL.revokeObjectURL(link.href), 60000);
        status.textContent = `${name}, ${(blob.size / 1e6).toFixed(1)} MB`;
      } catch (err) {
        status.textContent = '';
        showError(err, 'The library could not be exported');
      } finally {
        go.disabled = false;
      }
    });
    const picker = el('input', { type: 'file', class: 'import-file', hidden: true,
      accept: '.zip,.tar,.gz,.tgz,.xz,application/zip,application/x-tar,application/gzip,application/x-xz' });
    picker.addEventListener('change', () => { const [file] = picker.files; picker.value = ''; if (file) this.importArchive(file, status); });
    const target = this.importTarget();
    const into = el('button', { type: 'button', class: 'btn btn-small', title: `Into ${target || 'the library’s top'}`,
      onclick: () => picker.click() }, 'Import archive…');
    return el('div', { class: 'export' }, go, format, el('label', {}, html, ' with HTML'), into, picker, status);
  }

  /** Where an archive goes: the selected folder, the folder of the selected document, or the top. */
  importTarget() {
    const e = this.entry;
    if (!e) return '';
    return e.type === 'dir' ? e.path : e.parent;
  }

  /** An archive of Markdown folders: planned first (nothing written), then brought in as agreed. */
  async importArchive(file, status) {
    const target = this.importTarget();
    const progress = (what) => (share) => { status.textContent = `${what}… ${Math.round(share * 100)} %`; };
    try {
      const plan = await api.importArchive(target, file, { dryRun: true }, progress('Reading the archive'));
      status.textContent = '';
      const choice = await importDialog(plan, target || 'the library’s top');
      if (!choice) return;
      const done = await api.importArchive(target, file, { replace: choice === 'replace' }, progress('Importing'));
      status.textContent = '';
      const said = `${done.added.length} added, ${done.replaced.length} replaced, ${done.skipped.length} skipped, ${done.refused.length} refused`;
      if (done.stopped) toast(`The import stopped part-way (${said})`, 'error', { detail: done.stopped });
      else toast(`${file.name} imported: ${said}.`, 'info');
      await this.onChanged(target ? { into: target } : {});
    } catch (err) {
      status.textContent = '';
      showError(err, 'The archive could not be imported');
    }
  }

  /** The documents deleted lately, folded until asked for. */
  deletedSection() {
    const box = el('details', { class: 'deleted', open: this.deletedOpen });
    const list = el('ul', { class: 'deleted-list' });
    box.append(el('summary', {}, 'Recently deleted'), list);
    const fill = async () => {
      list.replaceChildren(el('li', { class: 'hint' }, 'Looking…'));
      try {
        const { documents } = await api.deleted();
        list.replaceChildren(...(documents.length ? documents.map((d) => el('li', {},
          el('span', { class: 'deleted-name', title: joinPath(d.full_path, d.file_name) }, joinPath(d.full_path, d.file_name)),
          el('span', { class: 'hint' }, ago(d.time)),
          el('button', { type: 'button', class: 'btn btn-small', 'aria-label': `Restore ${joinPath(d.full_path, d.file_name)}`,
            onclick: () => this.restoreDeleted(d) }, 'Restore'))) : [el('li', { class: 'hint' }, 'Nothing deleted lately.')]));
      } catch (err) {
        list.replaceChildren(el('li', { class: 'form-error' }, `The history could not be read: ${err.summary || err.message}`));
      }
    };
    box.addEventListener('toggle', () => { this.deletedOpen = box.open; if (box.open) fill(); });
    if (this.deletedOpen) fill();
    return box;
  }

  async restoreDeleted(d) {
    const path = joinPath(d.full_path, d.file_name);
    try {
      const text = await api.version(d.id, d.full_path, d.file_name);
      await api.save(d.full_path, d.file_name, text, '');
      toast(`${path} restored.`, 'info');
      await this.onChanged({ created: { type: 'file', parent: d.full_path, name: d.file_name, path } });
    } catch (err) {
      showError(err, `Could not restore ${path}`);
    }
  }

  /** Moves an entry into a folder under its own name (a drop in the tree). */
  async moveInto(e, folder) {
    const to = { type: e.type, parent: folder, name: e.name, path: joinPath(folder, e.name) };
    try {
      await api.move(e.parent, e.name, folder, e.name);
      toast(`${e.path} moved into ${folder}.`, 'info');
      this.entry = to;
      await this.onChanged({ moved: { from: e, to } });
    } catch (err) {
      showError(err, `Could not move ${e.path} into ${folder}`);
    }
  }

  /** Rename or move the selected entry: a new name, and a folder to go into. */
  async moveDialog() {
    const e = this.entry;
    const dlg = document.querySelector('body > #confirm-dialog');
    const name = el('input', { name: 'to_name', value: e.name, required: true, autocomplete: 'off', spellcheck: 'false' });
    const inside = (p) => e.type === 'dir' && (p === e.path || p.startsWith(`${e.path}/`));
    const folder = el('select', { name: 'to_path' }, this.folders().filter((p) => !inside(p)).map((p) =>
      el('option', { value: p, selected: p === e.parent }, p)));
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const form = el('form', { method: 'dialog', class: 'dialog-body login-form' },
      el('h2', {}, e.type === 'dir' ? 'Rename or move a folder' : 'Rename or move a document'),
      el('label', {}, 'Name', name), el('label', {}, 'Folder', folder), error,
      el('div', { class: 'dialog-actions' },
        el('button', { type: 'button', class: 'btn', onclick: () => dlg.close('cancel') }, 'Cancel'),
        el('button', { value: 'ok', class: 'btn btn-primary' }, 'Move')));
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      const toName = name.value.trim();
      try {
        await api.move(e.parent, e.name, folder.value, toName);
        dlg.close('ok');
        const path = joinPath(folder.value, toName);
        toast(`${e.path} is now ${path}.`, 'info');
        this.entry = { type: e.type, parent: folder.value, name: toName, path };
        await this.onChanged({ moved: { from: e, to: this.entry } });
      } catch (err) {
        error.textContent = err.detail || err.message;
        error.hidden = false;
      }
    });
    dlg.replaceChildren(form);
    dlg.returnValue = '';
    openModal(dlg, name);
  }

  async mkdir() {
    const parent = this.targetFolder();
    const { dir_depth: depth, filename_max_length: maxLen } = this.limits;
    const check = (name) => {
      if (!name) return 'Enter a name.';
      if (name.includes('/') || name === '.' || name === '..') return 'A folder name cannot contain "/" or be "." or "..".';
      if (name.startsWith('.')) return 'A folder name cannot start with ".".';
      if ([...name].length > maxLen) return `Folder names are limited to ${maxLen} characters.`;
      if (joinPath(parent, name).split('/').length > depth) return `Folders can be nested at most ${depth} levels deep.`;
      return '';
    };
    if (parent.split('/').length >= depth) {
      toast(`${parent} is at the deepest folder level (${depth}); no folder can be created inside it.`);
      return;
    }
    const name = await promptDialog('New folder', `Name of the new folder inside ${parent}`, { okLabel: 'Create', check });
    if (name === null) return;
    const path = joinPath(parent, name);
    try {
      await api.mkdir(path);
      toast(`Folder ${path} created.`, 'info');
      this.entry = { type: 'dir', parent, name, path };
      this.render();
      await this.onChanged({ created: this.entry });
    } catch (err) { showError(err, 'Could not create the folder'); }
  }

  async download() {
    const e = this.entry;
    try {
      const text = await api.download(e.parent, e.name);
      const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
      const a = el('a', { href: url, download: e.name });
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10000);
    } catch (err) { showError(err, 'Could not download the source'); }
  }

  async remove() {
    const e = this.entry;
    const what = e.type === 'dir' ? `the folder "${e.path}" (only an empty folder can be deleted)` : `the document "${e.path}"`;
    if (!await confirmDialog(`Delete ${what}? This cannot be undone.`, 'Delete')) return;
    try {
      await api.remove(e.parent, e.name);
      toast(`${e.path} deleted.`, 'info');
      this.entry = null;
      await this.onChanged({ deleted: e });
    } catch (err) {
      if (e.type === 'dir' && /not empty/i.test(err.message)) {
        toast(`The folder "${e.path}" is not empty${this.contents(e)}: delete or move what is in it first.`,
          'error', { detail: err.message });
      } else {
        showError(err, `Could not delete "${e.path}"`);
      }
    }
  }

  /** What a folder holds, as the overview tells it: " (it holds 2 documents and 1 folder)". */
  contents(entry) {
    const at = this.locate(entry);
    const node = at && at.entries[at.index].node;
    if (!node) return '';
    const count = (n, one) => `${n} ${one}${n === 1 ? '' : 's'}`;
    const parts = [];
    if (node.files.length) parts.push(count(node.files.length, 'document'));
    if (node.dirs.length) parts.push(count(node.dirs.length, 'folder'));
    return parts.length ? ` (it holds ${parts.join(' and ')})` : '';
  }

  async uploadAll(files) {
    const folder = this.targetFolder();
    if (!folder) { toast('Select a folder to upload into first.'); return; }
    const accepted = files.filter((f) => {
      if (!/\.md$/i.test(f.name)) { toast(`${f.name}: only Markdown (.md) files can be uploaded.`); return false; }
      if ([...f.name].length > this.limits.filename_max_length) { toast(`${f.name}: the name is longer than ${this.limits.filename_max_length} characters.`); return false; }
      return true;
    });
    if (!accepted.length) return;
    const jobs = accepted.map((file) => this.uploadOne(folder, file));
    const results = await Promise.allSettled(jobs);
    if (results.some((r) => r.status === 'fulfilled')) await this.onChanged({ into: folder });
  }

  uploadOne(folder, file) {
    const bar = el('progress', { max: '1', value: '0' });
    const status = el('span', { class: 'upload-status' }, '0%');
    const row = el('li', {}, el('span', { class: 'upload-name', title: file.name }, file.name), bar, status);
    this.progress.append(row);
    return api.upload(folder, file, (p) => { bar.value = p; status.textContent = `${Math.round(p * 100)}%`; })
      .then(() => {
        bar.value = 1;
        status.textContent = 'done';
        row.classList.add('ok');
        setTimeout(() => row.remove(), 4000);
      }, (err) => {
        status.textContent = 'failed';
        row.classList.add('failed');
        row.title = err.message;
        showError(err, `Upload of ${file.name} failed`);
        setTimeout(() => row.remove(), 10000);
        throw err;
      });
  }

  bindDrop() {
    const zone = this.dropZone;
    const active = (e) => this.enabled && e.dataTransfer && [...e.dataTransfer.types].includes('Files');
    zone.addEventListener('dragover', (e) => {
      if (!active(e)) return;
      e.preventDefault();
      zone.classList.add('drop-target');
    });
    zone.addEventListener('dragleave', (e) => {
      if (!zone.contains(e.relatedTarget)) zone.classList.remove('drop-target');
    });
    zone.addEventListener('drop', (e) => {
      if (!active(e)) return;
      e.preventDefault();
      zone.classList.remove('drop-target');
      // Dropping onto a folder row uploads into that folder.
      const item = e.target.closest && e.target.closest('[role="treeitem"]');
      if (item && item._entry) this.entry = item._entry;
      this.render();
      this.uploadAll([...e.dataTransfer.files]);
    });
  }
}
