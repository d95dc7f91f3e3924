// Paths and addresses: a folder path from its parts, the page's own address of a
// document (what the address bar shows and links point to) and the address the
// server delivers a document's stored HTML from.

/** Where the front-end lives; a document's page address is below it. */
export const WEB_BASE = '/v1/web/';

/** Folder names joined into a path ("Attacks/Web"), leaving out empty parts. */
export function joinPath(...parts) {
  return parts.filter((p) => p !== '' && p !== undefined && p !== null).join('/');
}

/** The page's address of a document: /v1/web/{folder path}/{file name}. */
export function docPageUrl(parent, name) {
  return WEB_BASE + [...parent.split('/'), name].map(encodeURIComponent).join('/');
}

/**
 * The document a page address's path names, {parent, name}, or null for one that
 * names none (the home page, a category alone, a path outside the front-end).
 */
export function pageDocument(pathname) {
  const rest = pathname.startsWith(WEB_BASE) ? pathname.slice(WEB_BASE.length) : '';
  const parts = rest.split('/').filter(Boolean).map((p) => {
    try { return decodeURIComponent(p); } catch { return p; }
  });
  if (parts.length < 2) return null;
  const name = parts.pop();
  return { parent: parts.join('/'), name };
}

/** The address of a document's stored HTML: /v1/docs/{folder path}/{file name}. */
export function docHtmlUrl(fullPath, fileName) {
  const parts = fullPath ? fullPath.split('/') : [];
  parts.push(fileName);
  return '/v1/docs/' + parts.map(encodeURIComponent).join('/');
}
