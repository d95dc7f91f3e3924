// How fast the web front-end's first visit is, for one or more front-end folders side
// by side: Debian's Chromium, driven by playwright-core, against the real server binary
// on a loopback port, each visit in a fresh browser context (no token, no cache).
// Prints figures and ratios; asserts nothing.
//
//   node bench/web_first_visit.mjs [--binary build/marrow-kb] [--web DIR_A] [--web DIR_B]
//                                  [--rounds 7]
//
// Without --web it measures the repository's assets/web/v1. Each folder gets its own
// server (a temporary working directory whose assets/web/v1 links to the folder) with
// the same small library. Every round visits each front-end in turn, measure by
// measure, after one visit of each that is not counted:
//   deep link  /v1/web/Attacks/Web/<long document>.md#<heading>: time to the document's
//              heading and to the library tree;
//   landing    /v1/web/: time to the tree;
// each on loopback and with 40 ms of latency per request (Chromium's network
// emulation), since loopback hides requests made one after another. Times come from
// the page's own clock (performance.now(), from navigation start), taken by a
// MutationObserver the moment an element first matches. Requests are counted up to the
// moment the page is complete (the later of its elements); the API requests among them
// (under /v1/ but not /v1/web/) give the chain depth: the longest run of API requests
// each started only after an earlier one had finished.

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(ROOT, '.deps/playwright/node_modules/'));
const { chromium } = require('playwright-core');

const WAIT = 15_000; // longest wait for anything a page or a server does
const LATENCY = 40; // ms added to every request in the emulated-latency runs
const LONG_DOC = 'Injection handbook.md';

const LAUNCH = {
  executablePath: '/usr/bin/chromium',
  args: [...(process.getuid?.() === 0 ? ['--no-sandbox'] : []), '--disable-gpu', '--disable-quic',
    '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    // The browser reaches only the servers under test.
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
};

const TREE = '#tree [data-key="d:Attacks"]';
const DOCUMENT = '.doc-body h1';

function options() {
  const { values } = parseArgs({
    options: {
      binary: { type: 'string', default: path.join(ROOT, 'build/marrow-kb') },
      web: { type: 'string', multiple: true, default: [] },
      rounds: { type: 'string', default: '7' },
    },
  });
  const rounds = Number(values.rounds);
  if (!Number.isInteger(rounds) || rounds < 1 || rounds > 100) throw new Error('--rounds takes 1 to 100');
  const webs = (values.web.length ? values.web : [path.join(ROOT, 'assets/web/v1')]).map((w) => path.resolve(w));
  for (const w of webs) {
    if (!fs.existsSync(path.join(w, 'index.html'))) throw new Error(`no index.html in ${w}`);
  }
  const binary = path.resolve(values.binary);
  if (!fs.existsSync(binary)) throw new Error(`no server binary at ${binary}`);
  return { binary, webs, rounds };
}

// Servers and directories made by this run, released on every way out.
const servers = [];

function release() {
  for (const s of servers) {
    if (s.child.exitCode === null && s.child.signalCode === null) {
      try { process.kill(s.child.pid, 'SIGTERM'); } catch { /* already gone */ }
    }
    fs.rmSync(s.work, { recursive: true, force: true });
  }
  servers.length = 0;
}

/** Stops the servers, waiting (bounded) for each to exit, then removes their directories. */
async function stopServers() {
  for (const s of servers) {
    if (s.child.exitCode !== null || s.child.signalCode !== null) continue;
    const exited = new Promise((r) => s.child.once('exit', r));
    process.kill(s.child.pid, 'SIGTERM');
    if (await Promise.race([exited.then(() => true), pause(5000).then(() => false)])) continue;
    try { process.kill(s.child.pid, 'SIGKILL'); } catch { /* already gone */ }
    await Promise.race([exited, pause(1000)]);
  }
  release();
}

process.on('exit', release);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => { release(); process.exit(130); });
}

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

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A wait that does not keep the process alive by itself.
const pause = (ms) => new Promise((r) => setTimeout(r, ms).unref());

async function startServer(binary, web) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'mkb-web-bench-'));
  fs.mkdirSync(path.join(work, 'assets/web'), { recursive: true });
  fs.symlinkSync(web, path.join(work, 'assets/web/v1'));
  const port = await freePort();
  const password = randomBytes(12).toString('hex');
  const child = spawn(binary, [], {
    cwd: work,
    env: {
      PATH: process.env.PATH,
      SERVER_PORT: String(port),
      JWT_SALT: randomBytes(32).toString('hex'),
      ADMIN_USERNAME: 'admin',
      ADMIN_PASSWORD: password,
    },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const server = { child, work, password, base: `http://127.0.0.1:${port}`, log: '' };
  servers.push(server);
  // Keep the tail of what it says, for when it fails.
  child.stderr.on('data', (d) => { server.log = (server.log + d).slice(-4000); });
  for (let i = 0; i < 100; i++) {
    if (child.exitCode !== null) throw new Error(`server for ${web} exited with ${child.exitCode}: ${server.log}`);
    try {
      await fetch(`${server.base}/v1/info`, { signal: AbortSignal.timeout(1000) });
      return server;
    } catch {
      await sleep(100);
    }
  }
  throw new Error(`server for ${web} did not answer within 10 s`);
}

async function call(server, route, { json, form, token } = {}) {
  const headers = token ? { Authorization: token } : {};
  let body;
  if (json) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(json);
  } else if (form) {
    body = form;
  }
  const res = await fetch(server.base + route,
    { method: body ? 'POST' : 'GET', headers, body, signal: AbortSignal.timeout(WAIT) });
  const envelope = await res.json();
  if (envelope.code !== 0) throw new Error(`${route}: ${JSON.stringify(envelope)}`);
  return envelope.data;
}

const FILLER = 'Attackers and defenders both read this paragraph with care before they act on it.';

function article(title, sections) {
  return `# ${title}\n\n${FILLER.repeat(6)}\n\n` +
    sections.map((s) => `## ${s}\n\n${FILLER.repeat(8)}\n\n${FILLER.repeat(5)}\n`).join('\n');
}

const SNIPPETS = [
  ['sql', "SELECT id, name\n  FROM users\n WHERE name = ? AND active = 1\n ORDER BY id;"],
  ['js', "const params = new URLSearchParams(location.search);\nconst q = params.get('q') || '';\n" +
    "output.textContent = q; // never innerHTML\nconsole.log(`searched for ${q.length} characters`);"],
  ['python', 'import subprocess\n\ndef ping(host):\n    # a list, never a shell string\n' +
    "    return subprocess.run(['ping', '-c', '1', host], capture_output=True)"],
  ['bash', 'set -euo pipefail\nfor f in logs/*.log; do\n  grep -c "UNION SELECT" "$f" || true\ndone'],
];

// About 400 lines: chapters of sections, a fenced block in some of them.
function longArticle() {
  const lines = ['# Injection handbook', '', FILLER.repeat(4), ''];
  const chapters = ['SQL injection', 'Command injection', 'Template injection', 'Header injection',
    'LDAP injection', 'XPath injection', 'Log injection', 'Mail header injection'];
  chapters.forEach((chapter, c) => {
    lines.push(`## ${chapter}`, '', FILLER.repeat(3), '');
    for (const part of ['How it works', 'Finding it', 'Exploiting it', 'Fixing it']) {
      lines.push(`### ${part} (${chapter.toLowerCase()})`, '', FILLER.repeat(4), '',
        `- ${FILLER}`, `- ${FILLER}`, `- ${FILLER}`, '', FILLER.repeat(2), '');
      if (part === 'Exploiting it') {
        const [lang, code] = SNIPPETS[c % SNIPPETS.length];
        lines.push('```' + lang, ...code.split('\n'), '```', '');
      }
    }
  });
  return lines.join('\n') + '\n';
}

const FOLDERS = ['Attacks', 'Attacks/Web', 'Attacks/Web/Advanced', 'Defenses'];

const DOCUMENTS = [
  ['Attacks/Web', LONG_DOC, longArticle()],
  ['Attacks/Web', 'CSRF.md', article('Cross-site request forgery', ['Tokens', 'SameSite cookies'])],
  ['Attacks/Web', 'XSS.md', article('Cross-site scripting', ['Reflected', 'Stored', 'DOM based'])],
  ['Attacks/Web', 'SSRF.md', article('Server-side request forgery', ['Metadata services', 'Allow lists'])],
  ['Attacks/Web', 'Clickjacking.md', article('Clickjacking', ['Frames', 'Frame options'])],
  ['Attacks/Web/Advanced', 'Request smuggling.md', article('Request smuggling', ['CL.TE', 'TE.CL'])],
  ['Attacks/Web/Advanced', 'Cache poisoning.md', article('Cache poisoning', ['Unkeyed headers', 'Fixes'])],
  ['Attacks/Web/Advanced', 'Prototype pollution.md', article('Prototype pollution', ['Merges', 'Freezing'])],
  ['Attacks', 'Phishing.md', article('Phishing', ['Lures', 'Reporting'])],
  ['Defenses', '防御指南.md', article('防御指南', ['输入校验', '最小权限'])],
  ['Defenses', 'Content Security Policy.md', article('Content Security Policy', ['Nonces', 'Reports'])],
  ['Defenses', 'Rate limiting.md', article('Rate limiting', ['Buckets', 'Per account'])],
];

async function seedLibrary(server) {
  const { token } = await call(server, '/v1/auth/login/admin',
    { json: { type: 'account', username: 'admin', password: server.password } });
  for (const full_path of FOLDERS) await call(server, '/v1/admin/mkdir', { json: { full_path }, token });
  for (const [folder, name, text] of DOCUMENTS) {
    const form = new FormData();
    form.append('full_path', folder);
    form.append('file', new Blob([text], { type: 'text/markdown' }), name);
    await call(server, '/v1/admin/upload', { form, token });
  }
}

// A heading well down the long document, as the converter named it.
async function deepHeading(server) {
  const res = await fetch(`${server.base}/v1/docs/Attacks/Web/${encodeURIComponent(LONG_DOC)}`,
    { signal: AbortSignal.timeout(WAIT) });
  const ids = [...(await res.text()).matchAll(/<h[23][^>]* id="([^"]+)"/g)].map((m) => m[1]);
  if (ids.length < 10) throw new Error(`the long document has ${ids.length} headings with ids`);
  return ids[Math.floor(ids.length * 0.7)];
}

// Runs in the page before its own scripts: notes when each watched selector first
// matches an element that is not inside a hidden one.
function watch(selectors) {
  if (window !== window.top) return;
  const seen = {};
  window.__firstSeen = seen;
  const names = Object.keys(selectors);
  const check = () => {
    for (const name of names) {
      if (seen[name] !== undefined) continue;
      const el = document.querySelector(selectors[name]);
      if (el && !el.closest('[hidden]')) seen[name] = performance.now();
    }
    if (names.every((n) => seen[n] !== undefined)) observer.disconnect();
  };
  const observer = new MutationObserver(check);
  observer.observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden'] });
}

// The page's requests from its resource timing, up to `until` (ms from navigation).
function requestsUntil(until) {
  const entries = performance.getEntriesByType('resource')
    .filter((e) => e.startTime <= until)
    .map((e) => ({ path: new URL(e.name).pathname, start: e.startTime, end: e.responseEnd }));
  return { count: 1 + entries.length, entries }; // 1: the page itself
}

function isApi(p) {
  return p.startsWith('/v1/') && !p.startsWith('/v1/web/');
}

/** Longest run of requests each started after an earlier one had finished. */
function chainDepth(requests) {
  const sorted = [...requests].sort((a, b) => a.start - b.start);
  const depth = [];
  sorted.forEach((r, i) => {
    let before = 0;
    for (let j = 0; j < i; j++) if (sorted[j].end <= r.start) before = Math.max(before, depth[j]);
    depth.push(before + 1);
  });
  return Math.max(0, ...depth);
}

/** One first visit: times of the watched selectors, requests up to the last of them. */
async function visit(browser, url, selectors, latency) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, colorScheme: 'light' });
  try {
    await context.addInitScript(watch, selectors);
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    if (latency) {
      const cdp = await context.newCDPSession(page);
      await cdp.send('Network.enable');
      await cdp.send('Network.emulateNetworkConditions',
        { offline: false, latency, downloadThroughput: -1, uploadThroughput: -1 });
    }
    await page.goto(url, { waitUntil: 'commit', timeout: WAIT });
    const names = Object.keys(selectors);
    try {
      await page.waitForFunction((n) => window.__firstSeen && n.every((k) => window.__firstSeen[k] !== undefined),
        names, { timeout: WAIT, polling: 20 });
    } catch {
      throw new Error(`${url}: ${names.join(' and ')} not shown within ${WAIT / 1000} s` +
        (errors.length ? `; page errors: ${errors.join('; ')}` : ''));
    }
    const times = await page.evaluate(() => ({ ...window.__firstSeen }));
    // Let what was started finish, so its end is known.
    await page.waitForLoadState('networkidle', { timeout: 5000 }).catch(() => {});
    const ready = Math.max(...Object.values(times));
    const { count, entries } = await page.evaluate(requestsUntil, ready);
    const api = entries.filter((e) => isApi(e.path)).sort((a, b) => a.start - b.start);
    return { ...times, requests: count, api: api.length, depth: chainDepth(api), apiList: api };
  } finally {
    await context.close();
  }
}

function measures(heading) {
  const deep = `/v1/web/Attacks/Web/${encodeURIComponent(LONG_DOC)}#${heading}`;
  return [
    { name: 'deep link, loopback', path: deep, selectors: { document: DOCUMENT, tree: TREE }, latency: 0 },
    { name: `deep link, ${LATENCY} ms latency`, path: deep, selectors: { document: DOCUMENT, tree: TREE }, latency: LATENCY },
    { name: 'landing, loopback', path: '/v1/web/', selectors: { tree: TREE }, latency: 0 },
    { name: `landing, ${LATENCY} ms latency`, path: '/v1/web/', selectors: { tree: TREE }, latency: LATENCY },
  ];
}

function median(values) {
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const ms = (v) => `${Math.round(v)}`;

function summary(runs, measure) {
  const out = {};
  for (const key of [...Object.keys(measure.selectors), 'requests', 'api', 'depth']) {
    const values = runs.map((r) => r[key]);
    out[key] = { median: median(values), min: Math.min(...values), max: Math.max(...values) };
  }
  return out;
}

function describe(sum, measure) {
  const parts = Object.keys(measure.selectors).map((k) =>
    `${k} ${ms(sum[k].median)} ms (min ${ms(sum[k].min)}, max ${ms(sum[k].max)})`);
  parts.push(`${sum.requests.median} requests`, `${sum.api.median} API requests`, `chain depth ${sum.depth.median}`);
  return parts.join(', ');
}

function ratios(sum, base, measure) {
  const ratio = (k, label) => `${label} ${(sum[k].median / base[k].median).toFixed(2)}`;
  return [...Object.keys(measure.selectors).map((k) => ratio(k, k)),
    ratio('requests', 'requests'), ratio('api', 'API requests'), ratio('depth', 'chain depth')].join(', ');
}

function apiOrder(run) {
  return run.apiList.map((r) => `${decodeURIComponent(r.path)} ${ms(r.start)}-${ms(r.end)}`).join(', ');
}

async function main() {
  const { binary, webs, rounds } = options();
  const fronts = [];
  for (const [i, web] of webs.entries()) {
    const server = await startServer(binary, web);
    await seedLibrary(server);
    fronts.push({ label: String.fromCharCode(65 + i), web, server });
  }
  // The same binary converts the same document for every front-end: one heading for all.
  const list = measures(await deepHeading(fronts[0].server));
  const browser = await chromium.launch(LAUNCH);
  try {
    const runs = fronts.map(() => list.map(() => []));
    // One visit of each that is not counted: the server's caches and the browser warm up.
    for (const f of fronts) {
      for (const m of list) await visit(browser, f.server.base + m.path, m.selectors, m.latency);
    }
    for (let round = 0; round < rounds; round++) {
      for (const [mi, m] of list.entries()) {
        for (const [fi, f] of fronts.entries()) {
          runs[fi][mi].push(await visit(browser, f.server.base + m.path, m.selectors, m.latency));
        }
      }
    }
    report(fronts, list, runs, rounds);
  } finally {
    await browser.close();
  }
}

function report(fronts, list, runs, rounds) {
  console.log(`First visit of the web front-end, Chromium, ${rounds} interleaved rounds; ` +
    'times from navigation start, median (min, max)');
  for (const f of fronts) console.log(`  ${f.label}: ${f.web}`);
  list.forEach((m, mi) => {
    console.log(`${m.name}`);
    const sums = fronts.map((f, fi) => summary(runs[fi][mi], m));
    fronts.forEach((f, fi) => console.log(`  ${f.label}    ${describe(sums[fi], m)}`));
    fronts.slice(1).forEach((f, fi) =>
      console.log(`  ${f.label}/${fronts[0].label}  ${ratios(sums[fi + 1], sums[0], m)}`));
  });
  // The order of the API requests in the last deep-link round with latency: start-end, ms.
  const mi = list.findIndex((m) => m.latency && m.selectors.document);
  console.log(`API requests of the last "${list[mi].name}" visit, start-end in ms from navigation:`);
  fronts.forEach((f, fi) => console.log(`  ${f.label}    ${apiOrder(runs[fi][mi].at(-1))}`));
}

try {
  await main();
} catch (err) {
  console.error(err.message);
  process.exitCode = 1;
} finally {
  await stopServers();
}
