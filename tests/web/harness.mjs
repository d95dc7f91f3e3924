// What the browser tests share: the real server binary on a loopback port with a
// library in a temporary working directory, Debian's Chromium driven by
// playwright-core, the library's API for seeding, and the accessibility checker.
//
// Environment: MKB_BINARY (the server), MKB_SOURCE_DIR (the repository, for the
// front-end's files and .deps), MKB_OUTPUT_DIR (screenshots), MKB_WEB_DIR (another
// front-end folder to test instead of the repository's, e.g. an older one).

import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

const SOURCE = process.env.MKB_SOURCE_DIR;
const BINARY = process.env.MKB_BINARY;
const OUTPUT = process.env.MKB_OUTPUT_DIR || path.join(os.tmpdir(), 'marrow-kb-browser');
const WEB = process.env.MKB_WEB_DIR || (SOURCE && path.join(SOURCE, 'assets/web/v1'));
assert.ok(SOURCE && BINARY, 'MKB_SOURCE_DIR and MKB_BINARY must be set');

const require = createRequire(path.join(SOURCE, '.deps/playwright/node_modules/'));
const { chromium } = require('playwright-core');
const AXE = path.join(SOURCE, '.deps/axe/node_modules/axe-core/axe.min.js');

export const PASSWORD = randomBytes(12).toString('hex');
export const WAIT = 10_000; // longest wait for anything the page does

/** The running server and browser: base (http://127.0.0.1:PORT), work (its directory), browser. */
export const env = { base: '', work: '', browser: null, server: null };

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startServer() {
  const work = env.work = fs.mkdtempSync(path.join(os.tmpdir(), 'mkb-browser-'));
  fs.mkdirSync(path.join(work, 'assets/web'), { recursive: true });
  fs.symlinkSync(WEB, path.join(work, 'assets/web/v1'));
  const port = await freePort();
  const base = env.base = `http://127.0.0.1:${port}`;
  const server = env.server = spawn(BINARY, [], {
    cwd: work,
    env: {
      PATH: process.env.PATH,
      SERVER_PORT: String(port),
      JWT_SALT: randomBytes(32).toString('hex'),
      ADMIN_USERNAME: 'admin',
      ADMIN_PASSWORD: PASSWORD,
      UPLOAD_LIMIT: '4MiB',
    },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (let i = 0; i < 100; i++) {
    if (server.exitCode !== null) throw new Error(`server exited with ${server.exitCode}`);
    try {
      await fetch(`${base}/v1/info`);
      return;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  throw new Error('server did not answer within 10 s');
}


export async function call(route, { json, form, token } = {}) {
  const headers = token ? { Authorization: token } : {};
  let body;
  if (json) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form) {
    body = form;
  }
  const res = await fetch(env.base + route, { method: body ? 'POST' : 'GET', headers, body });
  const envelope = await res.json();
  assert.equal(envelope.code, 0, `${route}: ${JSON.stringify(envelope)}`);
  return envelope.data;
}

/** A document with a title, the given sections and enough text to scroll. */
export function article(title, sections) {
  const filler = 'Attackers and defenders both read this paragraph with care. '.repeat(12);
  return `# ${title}\n\n${filler}\n\n` +
    sections.map((s) => `## ${s}\n\n${filler}\n\n${filler}\n`).join('\n') + `\n${filler}\n`.repeat(8);
}

export async function adminToken() {
  const { token } = await call('/v1/auth/login/admin',
    { json: { type: 'account', username: 'admin', password: PASSWORD } });
  return token;
}

/** upload(folder, name, text) with the token given. */
export function uploader(token) {
  return async (folder, name, text) => {
    const form = new FormData();
    form.append('full_path', folder);
    form.append('file', new Blob([text], { type: 'text/markdown' }), name);
    await call('/v1/admin/upload', { form, token });
  };
}

// Playwright passes --no-sandbox itself.
const LAUNCH = {
  executablePath: '/usr/bin/chromium',
  args: ['--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // Embeds point at outside services; the browser reaches only the server under test.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
};

/**
 * Collects into list what the Content-Security-Policy refused, in the page and its
 * frames, as the browser reports it on the console ("Refused to load ...", "Executing
 * inline script violates ...").
 */
export function policyViolations(page, list = []) {
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy/.test(m.text())) list.push(`policy: ${m.text()} (${m.location().url})`);
  });
  return list;
}

/**
 * A fresh browser context on the front-end's home page, once the tree and the user are
 * in. page.errors collects the page's uncaught errors and what its policy refused.
 */
export async function openPage(viewport = { width: 1400, height: 900 }, options = {}) {
  const context = await env.browser.newContext({ viewport, colorScheme: 'light', ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(WAIT);
  const errors = policyViolations(page);
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(`${env.base}/`);
  await page.waitForURL(`${env.base}/v1/web/`);
  // On a phone the tree is in the closed drawer: there, not shown.
  await page.locator('#tree [data-key="d:Attacks"]').waitFor({ state: 'attached' });
  await page.locator('#user-box .who').waitFor({ state: 'attached' });
  return page;
}

export const item = (page, key) => page.locator(`#tree [data-key="${key}"]`);
export const label = (page, key) => item(page, key).locator('> .tree-label');
export const visibleNames = (page) => page.locator('#tree .tree-item.file .tree-name').allTextContents();

export async function shoot(page, name) {
  await page.screenshot({ path: path.join(OUTPUT, name) });
  console.log(`screenshot: ${path.join(OUTPUT, name)}`);
}

export async function signInAsAdmin(page) {
  await page.getByRole('button', { name: 'Admin sign in' }).click();
  await page.locator('#login-dialog input[name="password"]').fill(PASSWORD);
  await page.locator('#login-dialog button[type="submit"]').click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
}

/**
 * The accessibility checker's findings on the page as it is now: every rule of axe-core
 * except the experimental ones, frames left out (their content is third parties').
 */
export async function axeViolations(page) {
  // Evaluated rather than added as a script element, which the page's policy refuses.
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(fs.readFileSync(AXE, 'utf8'));
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`),
    }));
  });
}

/**
 * Starts the server and the browser for a test file, seeds the library with
 * seed(), and ends both when the file's tests are done.
 */
export function setUp(seed = async () => {}) {
  before(async () => {
    fs.mkdirSync(OUTPUT, { recursive: true });
    await startServer();
    await seed();
    env.browser = await chromium.launch(LAUNCH);
  });
  after(async () => {
    if (env.browser) await env.browser.close();
    const server = env.server;
    if (server && server.exitCode === null) {
      server.kill('SIGTERM');
      await new Promise((r) => server.once('exit', r));
    }
    if (env.work) fs.rmSync(env.work, { recursive: true, force: true });
  });
}
