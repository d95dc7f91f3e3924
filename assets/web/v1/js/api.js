// Thin client for the Marrow-KB JSON API. Every answer is an envelope
// {code, message, error, data}; failures become thrown ApiError values.

import { docHtmlUrl } from './paths.js';

const TOKEN_KEY = 'mkb.token';

/**
 * message: the whole text; status: the HTTP status; code, summary and detail: the
 * envelope's return code, its message and its error text, when the server sent one.
 */
export class ApiError extends Error {
  constructor(message, { status = 0, code = 0, summary = '', detail = '', data = null } = {}) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
    this.summary = summary;
    this.detail = detail;
    this.data = data; // the envelope's data, which some refusals carry (a save's conflict)
  }
}

export const VERSION_CONFLICT = 10007; // a save of a document changed since it was loaded

export const UNKNOWN_ERROR = 10000; // the return code that says nothing of its own

let unauthorizedHandler = null;

/** Called once with the failed ApiError when the server answers 401. */
export function onUnauthorized(fn) { unauthorizedHandler = fn; }

export function getToken() { return localStorage.getItem(TOKEN_KEY) || ''; }
export function setToken(token) {
  if (token) localStorage.setItem(TOKEN_KEY, token);
  else localStorage.removeItem(TOKEN_KEY);
}

function envelopeError(body, status) {
  const message = body && body.message ? body.message : `HTTP ${status}`;
  const detail = body && body.error ? body.error : '';
  return new ApiError(detail ? `${message}: ${detail}` : message,
    { status, code: body && body.code, summary: body && body.message ? body.message : '', detail,
      data: body && body.data !== undefined ? body.data : null });
}

function parseJson(text) {
  try { return JSON.parse(text); } catch { return null; }
}

/** Turns a response text into data or throws. */
function unwrap(status, text) {
  const body = parseJson(text);
  if (!body || typeof body !== 'object') {
    throw new ApiError(`Unexpected answer from server (HTTP ${status})`, { status });
  }
  if (status === 401 || (body.code && body.code !== 0) || body.error || status >= 400) {
    const err = envelopeError(body, status);
    if (status === 401 && unauthorizedHandler) unauthorizedHandler(err);
    throw err;
  }
  return body.data;
}

function headers(extra = {}) {
  const h = { ...extra };
  const token = getToken();
  if (token) h.Authorization = token;
  return h;
}

async function send(method, url, json, signal) {
  const init = { method, headers: headers(), signal };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e; // the caller gave up on it
    throw new ApiError(`Network error: ${e.message}`);
  }
  return res;
}

/** A POST of Markdown as the body itself, with nothing to encode or decode. */
async function sendText(url, text, signal) {
  const init = { method: 'POST', headers: headers(), signal, body: text };
  init.headers['Content-Type'] = 'text/markdown; charset=utf-8';
  try {
    return await fetch(url, init);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError(`Network error: ${e.message}`);
  }
}

/** A GET of an envelope; a signal (AbortController) can withdraw it. */
export async function get(url, signal) {
  const res = await send('GET', url, undefined, signal);
  return unwrap(res.status, await res.text());
}

export async function post(url, json) {
  const res = await send('POST', url, json);
  return unwrap(res.status, await res.text());
}

/** POST whose success answer is not an envelope (HTML, Markdown). */
export async function postRaw(url, json) {
  return rawText(await send('POST', url, json));
}

/**
 * GET of a readable thing by its address, without the token, so the browser (and
 * any cache between) can keep it and revalidate it.
 */
export async function getRaw(url) {
  let res;
  try {
    res = await fetch(url);
  } catch (e) {
    throw new ApiError(`Network error: ${e.message}`);
  }
  return rawText(res);
}

/** The text of an answer that is not an envelope on success; a refusal throws. */
async function rawText(res) {
  const type = res.headers.get('Content-Type') || '';
  const text = await res.text();
  if (!res.ok || type.includes('application/json')) {
    const body = parseJson(text);
    if (body && typeof body === 'object' && 'code' in body && !(res.ok && body.code === 0 && !body.error)) {
      unwrap(res.status, text); // throws
    }
    if (!res.ok) throw new ApiError(`HTTP ${res.status}`, { status: res.status });
  }
  return text;
}

/** A POST whose answer is raw text, with the entity tag it carries (quotes removed). */
async function postTagged(url, json, signal) {
  const res = await send('POST', url, json, signal);
  const tag = (res.headers.get('ETag') || '').replace(/^W\//, '').replace(/^"|"$/g, '');
  return { text: await rawText(res), version: tag };
}

/** A GET of raw text with the token (administrator's reads). */
async function getAuthorized(url) {
  return rawText(await send('GET', url));
}

const query = (params) => Object.entries(params).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');

/**
 * The whole library as an archive, read as the server makes it (onProgress gets the
 * bytes so far): { blob, name }. A refusal, or an archive cut short, throws.
 */
async function exportLibrary(format, html, onProgress) {
  const res = await send('GET', `/v1/admin/export?${query(html ? { format, html: 1 } : { format })}`);
  const type = res.headers.get('Content-Type') || '';
  if (!res.ok || type.includes('application/json')) {
    await rawText(res); // throws the server's reason
    throw new ApiError('The export did not start');
  }
  const named = /filename="([^"]+)"/.exec(res.headers.get('Content-Disposition') || '');
  const parts = [];
  let got = 0;
  try {
    for (const reader = res.body.getReader(); ;) {
      const { done, value } = await reader.read();
      if (done) break;
      parts.push(value);
      got += value.length;
      if (onProgress) onProgress(got);
    }
  } catch (e) {
    throw new ApiError(`The export broke off after ${got} bytes: ${e.message}`);
  }
  return { blob: new Blob(parts, { type }), name: named ? named[1] : `library.${format}` };
}

/** Multipart upload with progress; resolves with data, rejects with ApiError. */
export function upload(url, form, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', url);
    const token = getToken();
    if (token) xhr.setRequestHeader('Authorization', token);
    xhr.upload.onprogress = (e) => {
      if (e.lengthComputable && onProgress) onProgress(e.loaded / e.total);
    };
    xhr.onload = () => {
      // The server refuses an upload past its limit before it reads the file.
      if (xhr.status === 413) {
        reject(new ApiError('The file is larger than the server accepts (its upload_limit setting)', { status: 413 }));
        return;
      }
      try { resolve(unwrap(xhr.status, xhr.responseText)); } catch (e) { reject(e); }
    };
    xhr.onerror = () => reject(new ApiError('Network error during upload'));
    xhr.onabort = () => reject(new ApiError('Upload aborted'));
    xhr.send(form);
  });
}

export const api = {
  guestLogin: () => post('/v1/auth/login/guest'),
  adminLogin: (body) => post('/v1/auth/login/admin', body),
  captcha: (phone) => get(`/v1/auth/captcha?phone=${encodeURIComponent(phone)}`),
  currentUser: () => get('/v1/user/currentUser'),
  info: () => get('/v1/info'),
  html: (fullPath, fileName) => getRaw(docHtmlUrl(fullPath, fileName)),
  search: (q, { limit = 0, offset = 0, signal } = {}) =>
    get(`/v1/search?q=${encodeURIComponent(q)}&limit=${limit}&offset=${offset}`, signal),
  mkdir: (fullPath) => post('/v1/admin/mkdir', { full_path: fullPath }),
  download: (fullPath, fileName) => postRaw('/v1/admin/download', { full_path: fullPath, file_name: fileName }),
  remove: (fullPath, fileName) => post('/v1/admin/delete', { full_path: fullPath, file_name: fileName }),
  /** A document's source and its version: {text, version}. */
  source: (fullPath, fileName) => postTagged('/v1/admin/download', { full_path: fullPath, file_name: fileName }),
  preview: async (text, signal) => rawText(await sendText('/v1/admin/preview', text, signal)),
  save: (fullPath, fileName, text, version) =>
    post('/v1/admin/save', { full_path: fullPath, file_name: fileName, text, version }),
  move: (fullPath, fileName, toPath, toName) =>
    post('/v1/admin/move', { full_path: fullPath, file_name: fileName, to_path: toPath, to_name: toName }),
  history: (fullPath, fileName) => get(`/v1/admin/history?${query({ full_path: fullPath, file_name: fileName })}`),
  version: (id, fullPath, fileName) =>
    getAuthorized(`/v1/admin/history/version?${query({ id, full_path: fullPath, file_name: fileName })}`),
  deleted: () => get('/v1/admin/history/deleted'),
  historyStatus: () => get('/v1/admin/history/status'),
  exportLibrary: (format, html, onProgress) => exportLibrary(format, html, onProgress),
  moveUp: (fullPath, fileName) => post('/v1/admin/order/increase', { full_path: fullPath, file_name: fileName }),
  moveDown: (fullPath, fileName) => post('/v1/admin/order/decrease', { full_path: fullPath, file_name: fileName }),
  /** An archive into the folder fullPath ('' for the library's top): the plan, or with dryRun only that. */
  importArchive: (fullPath, file, { dryRun = false, replace = false } = {}, onProgress) => {
    const form = new FormData();
    form.append('full_path', fullPath);
    if (dryRun) form.append('dry_run', '1');
    if (replace) form.append('replace', '1');
    form.append('file', file, file.name);
    return upload('/v1/admin/import', form, onProgress);
  },
  upload: (fullPath, file, onProgress) => {
    const form = new FormData();
    form.append('full_path', fullPath);
    form.append('file', file, file.name);
    return upload('/v1/admin/upload', form, onProgress);
  },
};
