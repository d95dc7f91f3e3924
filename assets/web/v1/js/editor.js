// The administrator's editor: a plain text area with a small toolbar and the usual
// shortcuts, a preview beside it (below 860 px, one or the other) that the server
// renders as it would store the text, and saves that never overwrite a version the
// writer has not seen: a conflict shows both texts and lets the writer choose.

import { api, VERSION_CONFLICT } from './api.js';
import { el, toast, showError, confirmDialog } from './ui.js';
import { storedContent } from './doc.js';
import { decorate } from './decorate.js';
import { diffLines, foldUnchanged, lines } from './diff.js';

const PREVIEW_DELAY = 300; // ms of quiet typing before the preview is asked for
const INDENT = '  ';

// Toolbar actions: how each one changes the selection.
const ACTIONS = [
  { name: 'Heading', label: 'H', line: '## ' },
  { name: 'Bold', label: 'B', wrap: ['**', '**'], key: 'b' },
  { name: 'Italic', label: 'I', wrap: ['*', '*'], key: 'i' },
  { name: 'Link', label: 'Link', wrap: ['[', '](https://)'], key: 'k' },
  { name: 'Image', label: 'Image', wrap: ['![', '](https://)'] },
  { name: 'Code', label: '</>', wrap: ['`', '`'], block: ['```\n', '\n```'] },
  { name: 'List', label: '• List', line: '- ' },
  { name: 'Quote', label: '❝ Quote', line: '> ' },
];

/** Applies a toolbar action to the text area's selection, as one undoable edit. */
function apply(area, action) {
  const { selectionStart: start, selectionEnd: end, value } = area;
  const chosen = value.slice(start, end);
  let replacement;
  let select;
  if (action.line) {
    const from = value.lastIndexOf('\n', start - 1) + 1;
    area.setSelectionRange(from, end);
    const block = value.slice(from, end);
    replacement = block.split('\n').map((l) => action.line + l).join('\n');
    select = [from + replacement.length, from + replacement.length];
    area.focus();
    if (!document.execCommand('insertText', false, replacement)) area.setRangeText(replacement, from, end);
    area.setSelectionRange(...select);
    return;
  }
  const [before, after] = action.block && chosen.includes('\n') ? action.block : action.wrap;
  replacement = before + chosen + after;
  select = chosen ? [start + replacement.length, start + replacement.length]
    : [start + before.length, start + before.length];
  area.focus();
  if (!document.execCommand('insertText', false, replacement)) area.setRangeText(replacement, start, end);
  area.setSelectionRange(...select);
}

/** Tab and Shift+Tab indent and outdent the selected lines. */
function indent(area, out) {
  const { selectionStart: start, selectionEnd: end, value } = area;
  const from = value.lastIndexOf('\n', start - 1) + 1;
  if (!out && start === end) {
    area.setRangeText(INDENT, start, end, 'end');
    return;
  }
  const block = value.slice(from, end);
  const changed = block.split('\n').map((l) => (out ? l.replace(/^ {1,2}|^\t/, '') : INDENT + l)).join('\n');
  area.setRangeText(changed, from, end, 'select');
}

export class Editor {
  /**
   * host: where the editor is drawn (the document's place); onClose() leaves it;
   * onSaved({parent, name, created}) follows each save.
   */
  constructor(host, { onClose, onSaved }) {
    this.host = host;
    this.onClose = onClose;
    this.onSaved = onSaved;
    this.open = false;
    this.dirty = false;
    this.timer = 0;
    this.previewer = null;
    window.addEventListener('beforeunload', (e) => {
      if (this.open && this.dirty) { e.preventDefault(); e.returnValue = ''; }
    });
  }

  /** Whether leaving may go on: asks when there are unsaved changes. */
  async mayLeave() {
    if (!this.open || !this.dirty) return true;
    return confirmDialog('Leave the editor? Your unsaved changes will be lost.', 'Discard changes');
  }

  /** Edits an existing document (parent, name) or, with name null, a new one in parent. */
  async edit(parent, name) {
    let text = '';
    let version = '';
    if (name) {
      try {
        ({ text, version } = await api.source(parent, name));
      } catch (err) {
        showError(err, `Could not open ${name} for editing`);
        return false;
      }
    }
    this.parent = parent;
    this.name = name;
    this.version = version;
    this.saved = text;
    this.render(text);
    this.open = true;
    this.dirty = false;
    this.refreshPreview(true);
    return true;
  }

  close(saved = null) {
    this.open = false;
    this.dirty = false;
    clearTimeout(this.timer);
    if (this.previewer) this.previewer.abort();
    this.onClose(saved);
  }

  render(text) {
    const area = this.area = el('textarea', {
      class: 'editor-text', spellcheck: 'true', 'aria-label': 'Markdown text',
    });
    area.value = text;
    this.nameInput = this.name ? null : el('input', {
      class: 'editor-name', name: 'file_name', placeholder: 'name.md', 'aria-label': 'Document name',
      autocomplete: 'off', spellcheck: 'false',
    });
    this.status = el('span', { class: 'editor-status', role: 'status' });
    this.previewBox = el('div', { class: 'editor-preview doc-body', 'aria-label': 'Preview', role: 'region' });
    const toolbar = el('div', { class: 'editor-toolbar', role: 'toolbar', 'aria-label': 'Formatting' },
      ACTIONS.map((a) => el('button', {
        type: 'button', class: 'btn btn-small', title: a.key ? `${a.name} (Ctrl+${a.key.toUpperCase()})` : a.name,
        'aria-label': a.name, onclick: () => { apply(area, a); this.changed(); },
      }, a.label)));
    const toggle = el('button', { type: 'button', class: 'btn btn-small editor-toggle', 'aria-pressed': 'false' }, 'Preview');
    toggle.addEventListener('click', () => {
      const on = !this.host.classList.contains('show-preview');
      this.host.classList.toggle('show-preview', on);
      toggle.setAttribute('aria-pressed', String(on));
    });
    const save = el('button', { type: 'button', class: 'btn btn-primary', onclick: () => this.save() }, 'Save');
    const close = el('button', { type: 'button', class: 'btn', onclick: () => this.leave() }, 'Close');
    this.conflictBox = el('div', { class: 'editor-conflict', hidden: true, role: 'alert' });
    const where = this.parent.split('/').join(' / ');
    this.host.replaceChildren(el('div', { class: 'editor' },
      el('div', { class: 'editor-head' },
        el('h1', { class: 'editor-title' }, this.name ? `Editing ${this.name.replace(/\.md$/i, '')}` : 'New document'),
        el('span', { class: 'editor-where' }, this.name ? where : `in ${where}`),
        this.nameInput, el('span', { class: 'spacer' }), this.status, toggle, close, save),
      toolbar, this.conflictBox,
      el('div', { class: 'editor-panes' }, area, this.previewBox)));
    area.addEventListener('input', () => this.changed());
    area.addEventListener('keydown', (e) => this.onKey(e));
    if (this.nameInput) this.nameInput.addEventListener('input', () => { this.dirty = true; });
    (this.nameInput || area).focus();
  }

  onKey(e) {
    const mod = e.ctrlKey || e.metaKey;
    if (e.key === 'Tab' && !mod && !e.altKey) {
      e.preventDefault();
      indent(this.area, e.shiftKey);
      this.changed();
      return;
    }
    if (e.key === 'Escape') {
      // Tab belongs to the text here; Escape then Tab leaves it.
      this.area.blur();
      return;
    }
    if (!mod || e.altKey) return;
    const key = e.key.toLowerCase();
    if (key === 's') {
      e.preventDefault();
      this.save();
      return;
    }
    const action = ACTIONS.find((a) => a.key === key);
    if (action) {
      e.preventDefault();
      apply(this.area, action);
      this.changed();
    }
  }

  changed() {
    this.dirty = this.area.value !== this.saved || !this.name;
    this.status.textContent = this.dirty ? 'Unsaved changes' : 'Saved';
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.refreshPreview(), PREVIEW_DELAY);
  }

  async refreshPreview(now = false) {
    if (!now && !this.open) return;
    if (this.previewer) this.previewer.abort();
    const controller = this.previewer = new AbortController();
    try {
      const html = await api.preview(this.area.value, controller.signal);
      if (controller !== this.previewer) return;
      this.previewBox.replaceChildren(storedContent(html));
      decorate(this.previewBox); // as the document will look: code coloured, frames named
    } catch (err) {
      if (err.name === 'AbortError') return;
      this.previewBox.replaceChildren(el('p', { class: 'form-error' }, `No preview: ${err.summary || err.message}`));
    }
  }

  async leave() {
    if (await this.mayLeave()) this.close(null);
  }

  /** The name to save under: the document's, or the one typed for a new document. */
  targetName() {
    if (this.name) return this.name;
    let name = this.nameInput.value.trim();
    if (name && !/\.md$/i.test(name)) name += '.md';
    return name;
  }

  async save(version = this.version) {
    const name = this.targetName();
    if (!name) {
      this.nameInput.focus();
      toast('Give the new document a name first.', 'error');
      return;
    }
    const text = this.area.value;
    this.status.textContent = 'Saving…';
    try {
      const data = await api.save(this.parent, name, text, version);
      this.version = data.version;
      this.saved = text;
      this.name = name;
      this.dirty = false;
      this.conflictBox.hidden = true;
      this.status.textContent = 'Saved';
      if (data.history) {
        // A damaged history is set aside and started afresh from the library, this
        // version included; any other text means the version waits or is not kept.
        const restarted = /set aside/.test(data.history);
        toast(restarted ? 'Saved. The history was damaged and starts afresh from the library.'
          : 'Saved, but the history could not keep this version.', 'error', { detail: data.history });
      }
      else toast(data.created ? `${name} created.` : 'Saved.', 'info');
      if (data.created && this.nameInput) {
        this.nameInput.replaceWith(el('span', { class: 'editor-where' }, name));
        this.nameInput = null;
      }
      this.onSaved({ parent: this.parent, name, created: data.created });
    } catch (err) {
      this.status.textContent = 'Not saved';
      if (err.code === VERSION_CONFLICT) await this.showConflict(name, text, err);
      else showError(err, `Could not save ${name}`);
    }
  }

  /** The library holds another version: both texts side by side, and the choice. */
  async showConflict(name, mine, err) {
    const current = err.data || {};
    let theirs = '';
    if (current.exists) {
      try { ({ text: theirs } = await api.source(this.parent, name)); } catch { theirs = ''; }
    }
    const box = this.conflictBox;
    const title = !current.exists ? `${name} was deleted since you opened it.`
      : this.version ? `${name} was changed since you opened it.`
        : `A document named ${name} exists already.`;
    const keep = el('button', { type: 'button', class: 'btn btn-danger' },
      current.exists ? 'Save mine over it' : 'Save mine again');
    keep.addEventListener('click', () => this.save(current.version || ''));
    const take = el('button', { type: 'button', class: 'btn' }, 'Take theirs');
    take.addEventListener('click', () => {
      this.area.value = theirs;
      this.version = current.version;
      this.saved = theirs;
      this.changed();
      box.hidden = true;
      this.refreshPreview(true);
    });
    const script = diffLines(lines(theirs), lines(mine));
    box.replaceChildren(
      el('p', {}, el('strong', {}, title), ' Nothing was written. Compare the two, then choose.'),
      el('div', { class: 'conflict-texts' },
        el('figure', {}, el('figcaption', {}, current.exists ? 'In the library now' : 'In the library: nothing'),
          el('pre', { class: 'conflict-text', tabindex: '0' }, theirs)),
        el('figure', {}, el('figcaption', {}, 'Yours'), el('pre', { class: 'conflict-text', tabindex: '0' }, mine))),
      script ? el('details', { class: 'conflict-diff' }, el('summary', {}, 'Differences line by line'), diffView(script)) : null,
      el('div', { class: 'dialog-actions' }, current.exists ? take : null, keep));
    box.hidden = false;
    box.scrollIntoView({ block: 'nearest' });
  }
}

/**
 * An edit script as lines marked removed (−) and added (+), with three unchanged lines
 * around each change and longer unchanged runs folded to a count.
 */
export function diffView(script, context = 3) {
  const line = (s) => el('span', { class: s.op === '+' ? 'diff-add' : s.op === '-' ? 'diff-del' : 'diff-same' },
    `${s.op === '+' ? '+' : s.op === '-' ? '−' : ' '} ${s.line}\n`);
  const rows = foldUnchanged(script, context).map((row) => (row.fold !== undefined
    ? el('span', { class: 'diff-fold' }, `  … ${row.fold} unchanged lines …\n`) : line(row)));
  return el('pre', { class: 'diff', tabindex: '0' }, rows);
}
