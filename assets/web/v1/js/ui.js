// Small shared UI helpers: element builder, toasts, confirmation dialog.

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

export function toast(message, kind = 'error', ms = kind === 'error' ? 8000 : 3000) {
  const box = document.getElementById('toasts');
  const close = el('button', { type: 'button', class: 'toast-close', 'aria-label': 'Dismiss' }, '×');
  const t = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' },
    el('span', { class: 'toast-text' }, message), close);
  const remove = () => t.remove();
  close.addEventListener('click', remove);
  box.append(t);
  setTimeout(remove, ms);
}

export function showError(err, context = '') {
  const msg = err && err.message ? err.message : String(err);
  toast(context ? `${context}: ${msg}` : msg, 'error');
  console.error(context, err);
}

/** Resolves true when the person confirms. */
export function confirmDialog(message, okLabel = 'OK') {
  const dlg = document.getElementById('confirm-dialog');
  return new Promise((resolve) => {
    dlg.replaceChildren(el('form', { method: 'dialog', class: 'dialog-body' },
      el('p', {}, message),
      el('div', { class: 'dialog-actions' },
        el('button', { value: 'cancel', class: 'btn' }, 'Cancel'),
        el('button', { value: 'ok', class: 'btn btn-danger' }, okLabel))));
    dlg.addEventListener('close', () => resolve(dlg.returnValue === 'ok'), { once: true });
    dlg.returnValue = '';
    dlg.showModal();
  });
}

/**
 * Asks for one line of text. Resolves with the trimmed text, or null when the
 * person cancels. check(text) returns an error message to show, or ''.
 */
export function promptDialog(title, label, { okLabel = 'OK', check = () => '' } = {}) {
  const dlg = document.getElementById('confirm-dialog');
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
    dlg.showModal();
    input.focus();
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

export function joinPath(...parts) {
  return parts.filter((p) => p !== '' && p !== undefined && p !== null).join('/');
}
