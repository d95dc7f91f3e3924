// Reading comforts: the home page, a deep link's first paint, printing, coloured code
// with a copy button, contents folded below level 3, and video frames on a phone.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, call, article, adminToken, uploader, openPage, policyViolations, setUp } from './harness.mjs';

const CODE = 'function verify(token) {\n  // constant time\n  return crypto.timingSafeEqual(a, b) && "ok";\n}\n';
const PYTHON = 'def handler(request):\n    return 42  # the answer\n';

async function seed() {
  const token = await adminToken();
  const upload = uploader(token);
  await call('/v1/admin/mkdir', { json: { full_path: 'Attacks/Web' }, token });
  await call('/v1/admin/mkdir', { json: { full_path: 'Attacks/Web/Deep' }, token });
  await upload('Attacks/Web', 'CSRF.md', article('Cross-site request forgery', ['Tokens', 'SameSite']) +
    `\n\`\`\`js\n${CODE}\`\`\`\n\n\`\`\`python\n${PYTHON}\`\`\`\n\n\`\`\`\nno language\n\`\`\`\n\n` +
    'See [the tokens section](#tokens), [XSS](/v1/web/Attacks/Web/XSS.md) and [a standard](https://example.com/rfc).\n\n' +
    '![A talk](https://www.youtube.com/watch?v=dQw4w9WgXcQ)\n');
  await upload('Attacks/Web', 'XSS.md', article('Cross-site scripting', ['Reflected']));
  await upload('Attacks/Web/Deep', 'Outline.md', '# Outline\n\n## Part one\n\nText.\n\n### Detail\n\nText.\n\n' +
    '#### Fine point\n\nText.\n\n##### Finer point\n\nText.\n\n## Part two\n\nText.\n');
  await upload('Defenses', 'Firewalls.md', article('Firewalls', ['Rules']));
  // Modification times the home page orders by: Firewalls newest, then XSS, then the rest.
  const at = (rel, seconds) => fs.utimesSync(path.join(env.work, 'static', rel), seconds, seconds);
  const now = Math.floor(Date.now() / 1000);
  at('Attacks/Web/CSRF.md', now - 3 * 86400);
  at('Attacks/Web/Deep/Outline.md', now - 5 * 86400);
  at('Attacks/Web/XSS.md', now - 2 * 3600);
  at('Defenses/Firewalls.md', now - 60);
}

setUp(seed);

const DOCUMENT = '/v1/web/Attacks/Web/CSRF.md';

describe('home page', () => {
  test('shows the latest changed documents, the counts and the keys; a document opens from it', async () => {
    const page = await openPage();
    const recent = page.locator('#doc .home-recent li');
    await recent.first().waitFor();
    assert.deepEqual(await recent.locator('a').allTextContents(), ['Firewalls', 'XSS', 'CSRF', 'Outline']);
    assert.deepEqual(await recent.locator('time').allTextContents(), ['1 minute ago', '2 hours ago', '3 days ago', '5 days ago']);
    assert.deepEqual(await recent.locator('.home-where').allTextContents(), ['Defenses', 'Attacks/Web', 'Attacks/Web', 'Attacks/Web/Deep']);
    assert.match(await page.locator('#doc .home-counts').textContent(), /3 Attacks.*1 Defenses.*visits/);
    assert.match(await page.locator('#doc .home-keys').textContent(), /search names and text/);
    await page.evaluate(() => { window.__stayed = true; });
    await recent.locator('a', { hasText: 'XSS' }).click();
    await page.locator('.doc-body h1', { hasText: 'Cross-site scripting' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/v1/web/Attacks/Web/XSS.md');
    assert.equal(await page.evaluate(() => window.__stayed), true);
    // Home again, by the brand link.
    await page.locator('#home-link').click();
    await recent.first().waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('first paint', () => {
  test('a deep link\'s document is shown while the sign-in and the overview are still on their way', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const errors = policyViolations(page);
    page.on('pageerror', (e) => errors.push(e.message));
    // The sign-in and the overview are held until the document is in the page: were
    // the document asked for after them, nothing would ever show.
    let release;
    const shown = new Promise((r) => { release = r; });
    const held = [];
    for (const route of ['**/v1/auth/login/guest', '**/v1/user/currentUser', '**/v1/info']) {
      await page.route(route, async (r) => { held.push(new URL(r.request().url()).pathname); await shown; await r.continue(); });
    }
    await page.goto(`${env.base}${DOCUMENT}#tokens`);
    await page.locator('.doc-body h1', { hasText: 'Cross-site request forgery' }).waitFor({ timeout: 10_000 });
    assert.deepEqual(held.sort(), ['/v1/auth/login/guest', '/v1/info']);
    release();
    await page.locator('#tree .tree-item.current').waitFor({ state: 'attached' });
    assert.equal(await page.locator('#tree .tree-item.current .tree-name').textContent(), 'CSRF');
    await page.locator('#user-box .who').waitFor();
    await page.locator('#toc a.active', { hasText: 'Tokens' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('print', () => {
  test('prints the document alone, light even in the dark theme, with links\' addresses', async () => {
    const page = await openPage(undefined, { colorScheme: 'dark' });
    await page.locator('#theme-toggle').click(); // light
    await page.locator('#theme-toggle').click(); // dark, chosen
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    await page.goto(`${env.base}${DOCUMENT}`);
    await page.locator('.doc-body code.hljs').first().waitFor();
    await page.emulateMedia({ media: 'print' });
    const shown = (sel) => page.locator(sel).first().evaluate((e) => getComputedStyle(e).display !== 'none');
    for (const sel of ['.topbar', '#sidebar', '#toc', '.toc-inline', '.copy-btn', '.crumbs', '.doc-body a.anchor']) {
      assert.equal(await shown(sel), false, `${sel} is printed`);
    }
    const colours = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const h2 = getComputedStyle(document.querySelector('.doc-body h2'));
      return { bg: body.backgroundColor, fg: body.color, heading: h2.breakAfter };
    });
    assert.deepEqual(colours, { bg: 'rgb(255, 255, 255)', fg: 'rgb(0, 0, 0)', heading: 'avoid' });
    const after = (name) => page.locator('.doc-body a', { hasText: name }).evaluate((a) => getComputedStyle(a, '::after').content);
    assert.equal(await after('a standard'), '" (https://example.com/rfc)"');
    assert.equal(await after('XSS'), `" (${env.base}/v1/web/Attacks/Web/XSS.md)"`);
    assert.equal(await after('the tokens section'), 'none');
    // Chromium makes a real PDF of it.
    const pdf = await page.pdf();
    assert.ok(pdf.length > 1000 && pdf.subarray(0, 5).toString() === '%PDF-');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('code', () => {
  test('code blocks are coloured by their language and copied exactly', async () => {
    const page = await openPage(undefined, { permissions: ['clipboard-read', 'clipboard-write'] });
    await page.goto(`${env.base}${DOCUMENT}`);
    const js = page.locator('.doc-body code.language-js');
    await page.locator('.doc-body code.language-js.hljs').waitFor();
    assert.deepEqual(await js.locator('.hljs-keyword').allTextContents(), ['function', 'return']);
    assert.deepEqual(await js.locator('.hljs-comment').allTextContents(), ['// constant time']);
    assert.equal(await js.textContent(), CODE);
    assert.ok(await page.locator('.doc-body code.language-python .hljs-comment').count() === 1);
    const plain = page.locator('.doc-body pre code:not([class])');
    assert.equal(await plain.locator('span').count(), 0);
    // The colours differ from the text's, and do in the dark theme too.
    const colour = (sel) => page.locator(sel).first().evaluate((e) => getComputedStyle(e).color);
    const light = await colour('.doc-body .hljs-keyword');
    assert.notEqual(light, await colour('.doc-body .hljs-comment'));
    await page.locator('#theme-toggle').click();
    assert.notEqual(await colour('.doc-body .hljs-keyword'), light);

    await page.locator('.doc-body').getByRole('button', { name: 'Copy js code' }).click();
    await page.locator('.doc-body .copy-btn.copied').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE);
    await page.locator('.doc-body').getByRole('button', { name: 'Copy python code' }).click();
    await page.waitForFunction((text) => navigator.clipboard.readText().then((t) => t === text), PYTHON);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('contents', () => {
  test('show levels 1 to 3; deeper ones fold under their parent', async () => {
    const page = await openPage();
    await page.goto(`${env.base}/v1/web/Attacks/Web/Deep/Outline.md`);
    await page.locator('.doc-body h1').waitFor();
    const visible = () => page.locator('#toc .toc-list a:visible').allTextContents();
    assert.deepEqual(await visible(), ['Outline', 'Part one', 'Detail', 'Part two']);
    const fold = page.locator('#toc').getByRole('button', { name: 'Subsections of Detail' });
    assert.equal(await fold.getAttribute('aria-expanded'), 'false');
    // A folded section, when reached, lights its parent.
    await page.goto(`${env.base}/v1/web/Attacks/Web/Deep/Outline.md#fine-point`);
    await page.locator('#toc a.active-within', { hasText: 'Detail' }).waitFor();
    await fold.click();
    assert.deepEqual(await visible(), ['Outline', 'Part one', 'Detail', 'Fine point', 'Part two']);
    assert.equal(await fold.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.locator('#toc a.active').textContent(), 'Fine point');
    assert.equal(await page.locator('#toc a.active-within').count(), 0);
    await page.locator('#toc').getByRole('button', { name: 'Subsections of Fine point' }).click();
    assert.deepEqual(await visible(), ['Outline', 'Part one', 'Detail', 'Fine point', 'Finer point', 'Part two']);
    await fold.click();
    assert.deepEqual(await visible(), ['Outline', 'Part one', 'Detail', 'Part two']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('embeds', () => {
  test('on a 360 px phone a video frame fills the column at 16:9', async () => {
    const page = await openPage({ width: 360, height: 740 });
    await page.goto(`${env.base}${DOCUMENT}`);
    const frame = page.locator('.doc-body iframe.youtube-enclave-object');
    await frame.waitFor({ state: 'attached' });
    const box = await frame.evaluate((f) => {
      const r = f.getBoundingClientRect();
      const column = f.closest('.doc-body').getBoundingClientRect();
      return { width: r.width, height: r.height, column: column.width };
    });
    assert.ok(Math.abs(box.width - box.column) < 1, JSON.stringify(box));
    assert.ok(Math.abs(box.width / box.height - 16 / 9) < 0.02, JSON.stringify(box));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
