// The library tree: categories, nested folders and documents, each folder's entries in
// one list by rank as its ordering file gives them, expandable, filterable by name and
// navigable with the keyboard. For the administrator, ranked entries can be dragged
// to another place in their folder (Alt+ArrowUp/ArrowDown with the keyboard).

import { el } from './ui.js';
import { joinPath } from './paths.js';
import { folderEntries, locateEntry } from './library.js';

const DRAG_TYPE = 'application/x-mkb-entry';

const CATEGORIES = ['Attacks', 'Defenses'];
const EXPANDED_KEY = 'mkb.expanded';

export class LibraryTree {
  /**
   * onOpen(parent, name) opens a document, onSelect(entry) follows the selection,
   * onExitDown() is ArrowDown on the last item, onReorder(entry, index, {focusTree})
   * asks to move an entry to that place among its folder's entries, onMoveInto(entry,
   * folder) to move it into another folder.
   */
  constructor(container, { onOpen, onSelect, onExitDown, onReorder, onMoveInto }) {
    this.container = container;
    this.onOpen = onOpen;
    this.onSelect = onSelect;
    this.onExitDown = onExitDown;
    this.onReorder = onReorder;
    this.onMoveInto = onMoveInto;
    this.reorderable = false; // the administrator's tree
    this.dragged = null;
    this.root = null;
    this.counts = {};
    this.filter = '';
    this.current = null; // {parent, name} of the open document
    this.selected = null; // {type, parent, name, path}
    try {
      this.expanded = new Set(JSON.parse(localStorage.getItem(EXPANDED_KEY) || '[]'));
    } catch {
      this.expanded = new Set();
    }
    container.addEventListener('keydown', (e) => this.onKey(e));
    this.bindDrag();
  }

  /** Where an entry stands in its folder now (see locateEntry), or null. */
  locate(entry) {
    return entry && entry.parent !== undefined ? locateEntry(this.root, entry) : null;
  }

  setReorderable(on) {
    if (this.reorderable === on) return;
    this.reorderable = on;
    this.render();
  }

  setData(rootDir, counts) {
    this.root = rootDir;
    this.counts = counts || {};
    this.render();
  }

  setFilter(text) {
    this.filter = text.trim().toLocaleLowerCase();
    this.render();
  }

  /** Marks the open document and unfolds the folders leading to it. */
  setCurrent(parent, name) {
    this.current = name ? { parent, name } : null;
    if (name) {
      const parts = parent.split('/');
      for (let i = 1; i <= parts.length; i++) this.expanded.add(parts.slice(0, i).join('/'));
      this.saveExpanded();
      this.selected = { type: 'file', parent, name, path: joinPath(parent, name) };
    }
    this.render();
  }

  /** Unfolds the folders leading to an entry (and a folder itself) and selects it. */
  reveal(entry) {
    const parts = entry.path.split('/');
    const upto = entry.type === 'dir' ? parts.length : parts.length - 1;
    for (let i = 1; i <= upto; i++) this.expanded.add(parts.slice(0, i).join('/'));
    this.saveExpanded();
    if (entry.name) this.selected = entry;
  }

  saveExpanded() {
    localStorage.setItem(EXPANDED_KEY, JSON.stringify([...this.expanded]));
  }

  categories() {
    const dirs = (this.root && this.root.dirs) || [];
    return CATEGORIES.map((name) => dirs.find((d) => d.name === name) ||
      { name, files: [], dirs: [], order: 0 });
  }

  matches(name) {
    return !this.filter || name.toLocaleLowerCase().includes(this.filter);
  }

  /** Whether the filter is set and some name in the library matches it. */
  hasNameMatches() {
    return !!this.filter && this.categories().some((c) => this.dirHasMatch(c));
  }

  /** Whether a folder or anything below it matches the filter. */
  dirHasMatch(dir) {
    if (this.matches(dir.name)) return true;
    return (dir.files || []).some((f) => this.matches(f.name)) ||
      (dir.dirs || []).some((d) => this.dirHasMatch(d));
  }

  render() {
    const focusedKey = document.activeElement && document.activeElement.dataset
      ? document.activeElement.dataset.key : null;
    const ul = el('ul', { role: 'tree', class: 'tree-root', 'aria-label': 'Library' });
    for (const cat of this.categories()) {
      const item = this.renderDir(cat, '', 1, true);
      if (item) ul.append(item);
    }
    const note = !this.root ? 'Loading the library…' : !ul.children.length ? 'No names match the filter.' : '';
    if (!this.root) ul.setAttribute('aria-busy', 'true');
    this.container.replaceChildren(ul, note ? el('p', { class: 'tree-empty' }, note) : '');
    // Roving tabindex: one item is reachable with Tab.
    const items = this.visibleItems();
    const target = items.find((i) => i.dataset.key === focusedKey) ||
      items.find((i) => i.classList.contains('selected')) || items[0];
    if (target) {
      target.tabIndex = 0;
      if (focusedKey && target.dataset.key === focusedKey && this.container.contains(document.activeElement) === false) {
        target.focus({ preventScroll: true });
      }
    }
  }

  renderDir(dir, parent, level, isCategory = false) {
    const path = joinPath(parent, dir.name);
    const filtering = !!this.filter;
    const selfMatch = this.matches(dir.name);
    if (filtering && !isCategory && !this.dirHasMatch(dir)) return null;
    const open = filtering || this.expanded.has(path);
    const key = `d:${path}`;
    const isSel = this.selected && this.selected.type === 'dir' && this.selected.path === path;
    const label = el('span', { class: 'tree-label' },
      el('span', { class: 'twisty', 'aria-hidden': 'true' }, open ? '▾' : '▸'),
      el('span', { class: 'tree-icon', 'aria-hidden': 'true' }, isCategory ? '◆' : '▣'),
      el('span', { class: 'tree-name' }, dir.name),
      isCategory && this.counts[dir.name] !== undefined
        ? el('span', { class: 'badge', title: 'Documents' }, this.counts[dir.name]) : null);
    const li = el('li', {
      role: 'treeitem', 'aria-expanded': String(open), 'aria-level': level,
      'aria-selected': String(!!isSel), class: `tree-item dir${isSel ? ' selected' : ''}${isCategory ? ' category' : ''}`,
      tabindex: '-1', 'data-key': key,
    }, label);
    // The arrow folds and unfolds; the name selects a folder and unfolds it, and
    // folds it again when it is already the selected one.
    label.addEventListener('click', (e) => {
      e.stopPropagation();
      const onTwisty = e.target.classList.contains('twisty');
      this.select({ type: 'dir', parent, name: dir.name, path });
      this.toggle(path, onTwisty || isSel ? undefined : true);
    });
    li._entry = { type: 'dir', parent, name: dir.name, path };
    if (open) {
      const group = el('ul', { role: 'group' });
      const childMatch = filtering && selfMatch; // a matching folder shows its whole content
      for (const entry of folderEntries(dir)) {
        if (entry.type === 'dir') {
          const child = childMatch ? this.renderDirUnfiltered(entry.node, path, level + 1)
            : this.renderDir(entry.node, path, level + 1);
          if (child) group.append(child);
        } else if (!filtering || childMatch || this.matches(entry.name)) {
          group.append(this.renderFile(entry.node, path, level + 1));
        }
      }
      if (!group.children.length) group.append(el('li', { class: 'tree-empty', role: 'none' }, filtering ? 'No match' : 'Empty'));
      li.append(group);
    }
    if (!isCategory) this.makeDraggable(label, li._entry, dir.order);
    return li;
  }

  renderDirUnfiltered(dir, parent, level) {
    const saved = this.filter;
    this.filter = '';
    try { return this.renderDir(dir, parent, level); } finally { this.filter = saved; }
  }

  renderFile(file, parent, level) {
    const isCurrent = this.current && this.current.parent === parent && this.current.name === file.name;
    const path = joinPath(parent, file.name);
    const isSel = this.selected && this.selected.type === 'file' && this.selected.path === path;
    const li = el('li', {
      role: 'treeitem', 'aria-level': level, 'aria-selected': String(!!isSel),
      'aria-current': isCurrent ? 'page' : null,
      class: `tree-item file${isCurrent ? ' current' : ''}${isSel ? ' selected' : ''}`,
      tabindex: '-1', 'data-key': `f:${path}`,
    }, el('span', { class: 'tree-label' },
      el('span', { class: 'twisty', 'aria-hidden': 'true' }, ''),
      el('span', { class: 'tree-icon', 'aria-hidden': 'true' }, '¶'),
      el('span', { class: 'tree-name', title: file.name }, file.name.replace(/\.md$/i, ''))));
    li._entry = { type: 'file', parent, name: file.name, path };
    li.firstChild.addEventListener('click', (e) => {
      e.stopPropagation();
      this.select(li._entry);
      this.onOpen(parent, file.name);
    });
    this.makeDraggable(li.firstChild, li._entry, file.order);
    return li;
  }

  /** Ranked entries are moved by dragging their row; unranked ones have no place. */
  makeDraggable(label, entry, order) {
    if (!this.reorderable || this.filter) return;
    label.draggable = true;
    label.title = label.title || (order ? 'Drag to another place, or onto a folder to move it there (Alt+↑/↓)'
      : 'Drag onto a folder to move it there');
    label._entry = entry;
  }

  /**
   * The place a drop over a row would move the dragged entry to: {index} among its
   * folder's entries (the upper or lower part of a row beside it), or {into} a folder
   * (the middle of a folder's row, or any row of another folder); null for none.
   */
  dropPlace(e) {
    const label = e.target.closest && e.target.closest('.tree-label');
    const row = label && label.parentElement;
    const drag = this.dragged;
    if (!row || !row._entry || !drag || row._entry.path === drag.path) return null;
    const box = label.getBoundingClientRect();
    const over = row._entry;
    const middle = Math.abs(e.clientY - (box.top + box.height / 2)) < box.height / 4;
    const into = over.type === 'dir' && (middle || over.parent !== drag.parent) ? over.path
      : over.parent !== drag.parent ? over.parent : null;
    if (into !== null) {
      // Never into itself, nor where it is already.
      if (into === drag.parent || (drag.type === 'dir' && (into === drag.path || into.startsWith(`${drag.path}/`)))) return null;
      return { label, into };
    }
    return this.reorderPlace(e, label, row, drag, box);
  }

  reorderPlace(e, label, row, drag, box) {
    const at = this.locate(drag);
    if (!at || !at.order) return null;
    const over = this.locate(row._entry);
    if (!over) return null;
    const after = e.clientY > box.top + box.height / 2;
    const gap = over.index + (after ? 1 : 0); // the gap between two entries it goes into
    const index = Math.min(gap > at.index ? gap - 1 : gap, at.lastRanked);
    return { label, after, index, from: at.index };
  }

  bindDrag() {
    const clear = () => {
      for (const n of this.container.querySelectorAll('.drop-before, .drop-after, .drop-into')) {
        n.classList.remove('drop-before', 'drop-after', 'drop-into');
      }
    };
    this.container.addEventListener('dragstart', (e) => {
      const label = e.target.closest && e.target.closest('.tree-label[draggable="true"]');
      if (!label || !label._entry) return;
      this.dragged = label._entry;
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData(DRAG_TYPE, label._entry.path);
      label.parentElement.classList.add('dragging');
    });
    this.container.addEventListener('dragover', (e) => {
      if (!this.dragged) return;
      const place = this.dropPlace(e);
      clear();
      if (!place) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      place.label.classList.add(place.into !== undefined ? 'drop-into' : place.after ? 'drop-after' : 'drop-before');
    });
    this.container.addEventListener('drop', (e) => {
      if (!this.dragged) return;
      const place = this.dropPlace(e);
      const entry = this.dragged;
      clear();
      if (!place) return;
      e.preventDefault();
      e.stopPropagation(); // not an upload
      if (place.into !== undefined) this.onMoveInto(entry, place.into);
      else if (place.index !== place.from) this.onReorder(entry, place.index);
    });
    this.container.addEventListener('dragend', () => {
      clear();
      for (const n of this.container.querySelectorAll('.dragging')) n.classList.remove('dragging');
      this.dragged = null;
    });
  }

  select(entry) {
    this.selected = entry;
    if (this.onSelect) this.onSelect(entry);
  }

  toggle(path, force) {
    const open = force === undefined ? !this.expanded.has(path) : force;
    if (open) this.expanded.add(path); else this.expanded.delete(path);
    this.saveExpanded();
    this.render();
    this.focusKey(`d:${path}`);
  }

  visibleItems() {
    return [...this.container.querySelectorAll('[role="treeitem"]')];
  }

  focusKey(key) {
    const item = this.visibleItems().find((i) => i.dataset.key === key);
    if (item) this.focusItem(item);
  }

  focusItem(item) {
    for (const i of this.visibleItems()) i.tabIndex = -1;
    item.tabIndex = 0;
    item.focus();
  }

  focusFirst() {
    const items = this.visibleItems();
    const target = items.find((i) => i.classList.contains('current')) || items[0];
    if (target) this.focusItem(target);
  }

  focusLast() {
    const items = this.visibleItems();
    if (items.length) this.focusItem(items[items.length - 1]);
  }

  onKey(e) {
    const item = e.target.closest('[role="treeitem"]');
    if (!item) return;
    if (e.altKey && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
      // The keyboard's way to move an entry: one place up or down in its folder.
      const at = this.reorderable && item._entry.parent ? this.locate(item._entry) : null;
      e.preventDefault();
      if (!at || !at.order) return;
      const index = at.index + (e.key === 'ArrowUp' ? -1 : 1);
      if (index >= 0 && index <= at.lastRanked) this.onReorder(item._entry, index, { focusTree: true });
      return;
    }
    const items = this.visibleItems();
    const idx = items.indexOf(item);
    const entry = item._entry;
    const isDir = entry.type === 'dir';
    const open = item.getAttribute('aria-expanded') === 'true';
    switch (e.key) {
      case 'ArrowDown':
        if (idx < items.length - 1) this.focusItem(items[idx + 1]);
        else if (this.onExitDown) this.onExitDown();
        break;
      case 'ArrowUp': if (idx > 0) this.focusItem(items[idx - 1]); break;
      case 'Home': this.focusItem(items[0]); break;
      case 'End': this.focusItem(items[items.length - 1]); break;
      case 'ArrowRight':
        if (isDir && !open) this.toggle(entry.path, true);
        else if (isDir && idx < items.length - 1) this.focusItem(items[idx + 1]);
        break;
      case 'ArrowLeft':
        if (isDir && open) this.toggle(entry.path, false);
        else {
          const parentItem = item.parentElement.closest('[role="treeitem"]');
          if (parentItem) this.focusItem(parentItem);
        }
        break;
      case 'Enter':
      case ' ':
        this.select(entry);
        if (isDir) this.toggle(entry.path);
        else this.onOpen(entry.parent, entry.name);
        break;
      default: return;
    }
    e.preventDefault();
  }
}
