// Small shared UI helpers: element builder, toasts, modal dialogs, the clipboard.

import { UNKNOWN_ERROR } from './api.js';

export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on') && typeof v === 'function') node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

/**
 * A message in the corner. detail, when given, is a folded line under it: the
 * server's own text, for whoever needs to report or look into the problem.
 */
export function toast(message, kind = 'error', { ms = kind === 'error' ? 8000 : 3000, detail = '' } = {}) {
  // The page's own parts are found by place: a document's heading may carry the same id.
  const box = document.querySelector('body > #toasts');
  const close = el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Dismiss' }, '×');
  const t = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('div', { class: 'toast-text' }, message, detailLine(detail)), close);
  let timer = 0;
  const remove = () => { clearTimeout(timer); t.remove(); };
  const schedule = () => { timer = setTimeout(remove, ms); };
  close.addEventListener('click', remove);
  // A message being read (pointer on it, focus in it, details open) stays.
  t.addEventListener('pointerenter', () => clearTimeout(timer));
  t.addEventListener('pointerleave', schedule);
  t.addEventListener('focusin', () => clearTimeout(timer));
  box.append(t);
  schedule();
  return t;
}

/** The folded "Details" line under a message, or null without a detail. */
export function detailLine(detail) {
  if (!detail) return null;
  return el('details', { class: 'detail-line' }, el('summary', {}, 'Details'), el('code', {}, detail));
}

/**
 * An error for a person: what could not be done, in their words. What the server
 * said (its return code's message and error text) goes in the details line; a
 * message of the page's own (a network failure, a file past the upload limit) is
 * plain already and is shown as it is.
 */
export function showError(err, context = '') {
  const msg = err && err.message ? err.message : String(err);
  const fromServer = !!(err && (err.code || err.detail));
  if (context && fromServer) {
    const said = err.summary && err.code !== UNKNOWN_ERROR ? `: ${err.summary}` : '';
    toast(`${context}${said}`, 'error', { detail: msg });
  } else {
    toast(context ? `${context}: ${msg}` : msg, 'error');
  }
  console.error(context, err);
}

/**
 * Shows a dialog as modal: Tab and Shift+Tab stay inside it, and when it closes the
 * focus goes back to where it was (or to fallback when that is gone).
 */
export function openModal(dlg, focus = null, fallback = document.querySelector('main > article')) {
  const before = document.activeElement;
  const tabbables = () => [...dlg.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
    .filter((n) => !n.disabled && n.tabIndex >= 0 && n.getClientRects().length);
  const trap = (e) => {
    if (e.key !== 'Tab') return;
    const stops = tabbables();
    if (!stops.length) return;
    const first = stops[0];
    const last = stops[stops.length - 1];
    if (e.shiftKey && (document.activeElement === first || !dlg.contains(document.activeElement))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (document.activeElement === last || !dlg.contains(document.activeElement))) {
      e.preventDefault();
      first.focus();
    }
  };
  dlg.addEventListener('keydown', trap);
  dlg.addEventListener('close', () => {
    dlg.removeEventListener('keydown', trap);
    const back = before && before.isConnected && before !== document.body ? before : fallback;
    if (back) back.focus({ preventScroll: true });
  }, { once: true });
  dlg.showModal();
  if (focus) focus.focus();
}

/** Resolves true when the person confirms. */
export function confirmDialog(message, okLabel = 'OK') {
  const dlg = document.querySelector('body > #confirm-dialog');
  return new Promise((resolve) => {
    dlg.replaceChildren(el('form', { method: 'dialog', class: 'dialog-body' },
      el('p', {}, message),
      el('div', { class: 'dialog-actions' },
        el('button', { value: 'cancel', class: 'btn' }, 'Cancel'),
        el('button', { value: 'ok', class: 'btn btn-danger' }, okLabel))));
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
    dlg.returnValue = '';
    openModal(dlg, dlg.querySelector('button[value="cancel"]'));
  });
}

/**
 * Asks for one line of text. Resolves with the trimmed text, or null when the
 * person cancels. check(text) returns an error message to show, or ''.
 */
export function promptDialog(title, label, { okLabel = 'OK', check = () => '' } = {}) {
  const dlg = document.querySelector('body > #confirm-dialog');
  return new Promise((resolve) => {
    const input = el('input', { name: 'value', required: true, autocomplete: 'off', spellcheck: 'false' });
    const error = el('p', { class: 'form-error', role: 'alert', hidden: true });
    const form = el('form', { method: 'dialog', class: 'dialog-body login-form' },
      el('h2', {}, title),
      el('label', {}, label, input),
      error,
      el('div', { class: 'dialog-actions' },
        el('button', { type: 'button', class: 'btn', onclick: () => dlg.close('cancel') }, 'Cancel'),
        el('button', { value: 'ok', class: 'btn btn-primary' }, okLabel)));
    form.addEventListener('submit', (e) => {
      const problem = check(input.value.trim());
      if (problem) {
        e.preventDefault();
        error.textContent = problem;
        error.hidden = false;
        input.focus();
      }
    });
    dlg.replaceChildren(form);
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok' ? input.value.trim() : null), { once: true });
    dlg.returnValue = '';
    openModal(dlg, input);
  });
}

/** Copies text to the clipboard; resolves true on success. */
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch { /* fall through to the selection copy */ }
  const area = el('textarea', { readonly: true, style: 'position:fixed;top:-1000px;opacity:0' });
  area.value = text;
  document.body.append(area);
  area.select();
  let ok = false;
  try { ok = document.execCommand('copy'); } catch { ok = false; }
  area.remove();
  return ok;
}
