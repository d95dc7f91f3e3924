// The library's overview as the server sends it (folder nodes with their dirs and
// files): the display order of a folder's entries, finding folders and entries, every
// folder's path and the documents changed last.

import { joinPath } from './paths.js';

/**
 * Entries in display order: by rank (1 first), the unranked ones (rank 0) after them
 * by name.
 */
export function sortEntries(list) {
  return [...(list || [])].sort((a, b) => {
    const ao = a.order || 0, bo = b.order || 0;
    if (ao !== bo) {
      if (ao === 0) return 1;
      if (bo === 0) return -1;
      return ao - bo;
    }
    return a.name.localeCompare(b.name);
  });
}

/**
 * A folder's entries as its ordering file ranks them: folders and documents in one
 * list, each {type: 'dir' | 'file', name, order, node}.
 */
export function folderEntries(dir) {
  return sortEntries([
    ...(dir.dirs || []).map((node) => ({ type: 'dir', name: node.name, order: node.order, node })),
    ...(dir.files || []).map((node) => ({ type: 'file', name: node.name, order: node.order, node })),
  ]);
}

/** The folder node at a path ("Attacks/Web") below the root node, or null. */
export function findDir(root, path) {
  let dir = root;
  for (const part of path ? path.split('/') : []) {
    dir = dir && (dir.dirs || []).find((d) => d.name === part);
    if (!dir) return null;
  }
  return dir || null;
}

/**
 * Where an entry ({type, parent, name}) stands in its folder: index in display order,
 * its rank, the index of the last ranked entry, and the folder's entries; null when
 * the overview no longer holds it.
 */
export function locateEntry(root, entry) {
  const dir = root && findDir(root, entry.parent);
  if (!dir) return null;
  const entries = folderEntries(dir);
  const index = entries.findIndex((e) => e.type === entry.type && e.name === entry.name);
  if (index === -1) return null;
  let lastRanked = -1;
  entries.forEach((e, i) => { if (e.order) lastRanked = i; });
  return { index, order: entries[index].order || 0, lastRanked, entries };
}

/** Every folder below a folder node, as paths ("Attacks", "Attacks/Web"), parents first. */
export function folderPaths(dir, parent = '', out = []) {
  for (const d of (dir && dir.dirs) || []) {
    const path = joinPath(parent, d.name);
    out.push(path);
    folderPaths(d, path, out);
  }
  return out;
}

/** Every document below a folder node, with the folder it is in. */
function documents(dir, parent = '', out = []) {
  for (const f of dir.files || []) out.push({ parent, name: f.name, modified: f.modified_at || 0 });
  for (const d of dir.dirs || []) {
    if (!d.name.startsWith('.')) documents(d, joinPath(parent, d.name), out);
  }
  return out;
}

/**
 * The documents changed last below the root node, at most count, newest first:
 * {parent, name, modified} (seconds since the epoch, 0 when unknown). Folders whose
 * name starts with a dot are left out, and so is anything at the root itself.
 */
export function recentDocuments(root, count) {
  // Ties by name in code-point order: the browser's collator takes ~15 ms to start,
  // on the first visit's path.
  const byName = (a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0);
  return documents(root || {}).filter((d) => d.parent)
    .sort((a, b) => b.modified - a.modified || byName(a, b)).slice(0, count);
}
