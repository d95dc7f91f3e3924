// The library tree: categories, nested folders and documents, sorted by rank,
// expandable, filterable by name and navigable with the keyboard.

import { el, sortEntries, joinPath } from './ui.js';

const CATEGORIES = ['Attacks', 'Defenses'];
const EXPANDED_KEY = 'mkb.expanded';

export class LibraryTree {
  constructor(container, { onOpen, onSelect, onExitDown }) {
    this.container = container;
    this.onOpen = onOpen;
    this.onSelect = onSelect;
    this.onExitDown = onExitDown; // ArrowDown on the last item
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
    if (!ul.children.length) {
      ul.append(el('li', { class: 'tree-empty' }, this.filter ? 'No names match the filter.' : 'The library is empty.'));
    }
    this.container.replaceChildren(ul);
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
      for (const d of sortEntries(dir.dirs)) {
        const child = childMatch ? this.renderDirUnfiltered(d, path, level + 1) : this.renderDir(d, path, level + 1);
        if (child) group.append(child);
      }
      for (const f of sortEntries(dir.files)) {
        if (!filtering || childMatch || this.matches(f.name)) group.append(this.renderFile(f, path, level + 1));
      }
      if (!group.children.length) group.append(el('li', { class: 'tree-empty', role: 'none' }, filtering ? 'No match' : 'Empty'));
      li.append(group);
    }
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
    return li;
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
