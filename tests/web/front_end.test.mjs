// The web front-end in a real browser: Debian's Chromium, driven by playwright-core,
// against the real server binary on a loopback port with a library in a temporary
// working directory (harness.mjs). Screenshots of the reader and the admin view go to
// MKB_OUTPUT_DIR.

import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  PASSWORD, WAIT, env, call, article, adminToken, uploader, openPage, item, label, visibleNames, shoot,
  signInAsAdmin, setUp, policyViolations,
} from './harness.mjs';

const SECTIONS = ['Overview', 'Classic injection', 'Blind injection', 'Prevention'];

// Tweet cards as the converter stores them: the oEmbed answer's markup as received,
// in its wrapper, or the error line when it could not be fetched. Each hostile card
// tries to run script in the page, one by closing its wrapper early; each marks the
// window it ran in.
const card = (markup) => '<p>A tweet<div class="enclave-object-wrapper normal-wrapper">' +
  `<div class="enclave-object twitter-enclave-object normal-object no-border">${markup}</div></div></p>\n`;
const heading = (level, id, text) => `<h${level} id="${id}">${text} <a class="anchor" href="#${id}">#</a></h${level}>\n`;
const FILLER = `<p>${'Cards come from a third party and are read with care. '.repeat(40)}</p>\n`;
const TWEET_DOCUMENT = heading(1, 'tweet-cards', 'Tweet cards') + FILLER +
  heading(2, 'a-plain-card', 'A plain card') +
  card('<blockquote class="twitter-tweet" style="height:240px;margin:0">Just a tweet</blockquote>' +
    '<script>window.__ran = 1</script>') + FILLER +
  heading(2, 'a-hostile-card', 'A hostile card') +
  card('<blockquote class="twitter-tweet"><p>Look <a id="js-link" href="javascript:void(window.__pwned=\'link\')">here</a></p>' +
    '<img src="x" onerror="window.__pwned=\'img\'"><svg onload="window.__pwned=\'svg\'"></svg>' +
    '<div style="height:5000px"></div></blockquote><script>window.__pwned = \'script\'</script>') + FILLER +
  heading(2, 'a-card-that-breaks-out', 'A card that breaks out') +
  card('</div></div></p><img src="x" onerror="window.__pwned=\'breakout\'">' +
    '<a id="escaped-link" href=" javascript:void(window.__pwned=\'breakout link\')">escaped</a><p><div><div>') + FILLER +
  heading(2, 'a-failed-card', 'A failed card') +
  '<p>A tweet<div class="enclave-object-wrapper normal-wrapper"><div class="enclave-object twitter-enclave-object ' +
    'normal-object error">Failed to load tweet from https://twitter.com/a/status/1</div></div></p>\n' +
  FILLER.repeat(6);

// The other embeds and the markup of the converter that a sanitiser could get wrong.
const EMBEDS = '\n![A talk](https://www.youtube.com/watch?v=dQw4w9WgXcQ)\n\n' +
  '![A video](https://www.bilibili.com/video/BV1xx411c7mD)\n\n![Widget](https://quail.ink/someone)\n\n' +
  '![Flow](https://example.com/flow.png?w=300px "Token flow")\n\n![plain](https://example.com/plain.png)\n\n' +
  '3. *third* [step](https://example.com/ "Step")\n4. `fourth` <b>raw</b>\n\n```js\nlet token;\n```\n';

// Attacks/Web gets three uploads (each lands at rank 1, so the last comes first) and
// two documents placed on disk without an ordering entry (rank 0, after the ranked
// ones, by name). Defenses gets a document with a Chinese title and one of tweet cards.
async function seedLibrary() {
  const token = await adminToken();
  await call('/v1/admin/mkdir', { json: { full_path: 'Attacks/Web' }, token });
  const upload = uploader(token);
  await upload('Attacks/Web', 'CSRF.md', article('Cross-site request forgery', ['Tokens', 'SameSite']) + EMBEDS);
  await upload('Attacks/Web', 'XSS.md', article('Cross-site scripting', ['Reflected', 'Stored']) +
    '\n![chart](https://www.tradingview.com/chart/?symbol=NASDAQ:AAPL)\n');
  await upload('Attacks/Web', 'SQL Injection.md', article('SQL injection', SECTIONS));
  await upload('Defenses', '防御指南.md', article('防御指南', ['输入校验', '最小权限']));
  const tweets = path.join(env.work, 'static/Defenses');
  fs.writeFileSync(path.join(tweets, 'Tweet cards.md'), '# Tweet cards\n');
  fs.writeFileSync(path.join(tweets, 'Tweet cards.md.html'), TWEET_DOCUMENT);
  for (const name of ['Zeta notes', 'Alpha notes']) {
    const dir = path.join(env.work, 'static/Attacks/Web');
    fs.writeFileSync(path.join(dir, `${name}.md`), `# ${name}\n`);
    fs.writeFileSync(path.join(dir, `${name}.md.html`), `<h1 id="n">${name}</h1>\n`);
  }
}

setUp(seedLibrary);

describe('reader', () => {
  test('tree in rank order, document with contents, deep link survives reload', async () => {
    const page = await openPage(undefined, { permissions: ['clipboard-read', 'clipboard-write'] });
    await assert.doesNotReject(page.locator('#stats', { hasText: 'Attacks 5 · Defenses 2 · Visits' }).waitFor());

    await label(page, 'd:Attacks').click();
    await label(page, 'd:Attacks/Web').click();
    await item(page, 'f:Attacks/Web/Alpha notes.md').waitFor();
    assert.deepEqual(await visibleNames(page),
      ['SQL Injection', 'XSS', 'CSRF', 'Alpha notes', 'Zeta notes']);

    await label(page, 'f:Attacks/Web/SQL Injection.md').click();
    await page.waitForURL(`${env.base}/v1/web/Attacks/Web/SQL%20Injection.md`);
    await assert.doesNotReject(page.locator('.doc-body h1', { hasText: 'SQL injection' }).waitFor());
    assert.deepEqual(await page.locator('#toc .toc-list a').allTextContents(),
      ['SQL injection', ...SECTIONS]);
    assert.equal(await page.locator('#tree .tree-item.current .tree-name').textContent(), 'SQL Injection');

    // Scrolling moves the highlight in the contents.
    await page.evaluate(() => window.scrollTo(0, document.getElementById('blind-injection').offsetTop - 70));
    await page.locator('#toc a.active', { hasText: 'Blind injection' }).waitFor();

    // A heading's anchor copies the link to its section.
    await page.locator('#classic-injection').hover();
    await page.locator('#classic-injection a.anchor').click();
    await page.locator('.toast', { hasText: 'copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()),
      `${env.base}/v1/web/Attacks/Web/SQL%20Injection.md#classic-injection`);

    await page.locator('#toc a', { hasText: 'Prevention' }).click();
    await page.waitForURL(/#prevention$/);
    await page.reload();
    await page.locator('.doc-body h1').waitFor();
    assert.equal(new URL(page.url()).hash, '#prevention');
    await page.locator('#toc a.active', { hasText: 'Prevention' }).waitFor();
    const top = await page.locator('#prevention').evaluate((h) => h.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 200, `heading at ${top}px after reload`);
    assert.equal(await page.locator('#tree .tree-item.current .tree-name').textContent(), 'SQL Injection');

    await shoot(page, 'reader.png');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('filter, keyboard and theme', async () => {
    const page = await openPage();
    await page.locator('body').press('/');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'filter');

    await page.keyboard.type('防御');
    await page.locator('#tree [data-key="f:Defenses/防御指南.md"]').waitFor();
    assert.deepEqual(await visibleNames(page), ['防御指南']);
    await page.locator('#filter').fill('sql');
    await item(page, 'f:Attacks/Web/SQL Injection.md').waitFor();
    assert.deepEqual(await visibleNames(page), ['SQL Injection']);

    // Arrows move from the filter into the tree and along it; Enter opens.
    await page.locator('#filter').press('ArrowDown');
    const focused = () => page.evaluate(() => document.activeElement.dataset.key);
    assert.equal(await focused(), 'd:Attacks');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'd:Attacks/Web');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'f:Attacks/Web/SQL Injection.md');
    await page.keyboard.press('Enter');
    await page.locator('.doc-body h1', { hasText: 'SQL injection' }).waitFor();

    const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    const light = await background();
    await page.locator('#theme-toggle').click();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    const dark = await background();
    assert.notEqual(dark, light);
    await page.reload();
    await page.locator('.doc-body h1').waitFor();
    assert.equal(await background(), dark);
    await shoot(page, 'reader-dark.png');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a chart widget runs only inside a sandboxed frame', async () => {
    const page = await openPage();
    await page.goto(`${env.base}/v1/web/Attacks/Web/XSS.md`);
    const frame = page.locator('.doc-body iframe.widget-frame');
    await frame.waitFor({ state: 'attached' });
    const sandbox = await frame.getAttribute('sandbox');
    assert.match(sandbox, /allow-scripts/);
    assert.doesNotMatch(sandbox, /allow-same-origin/);
    // The widget's scripts are in the frame's own page, none in this one.
    const inFrame = await (await frame.elementHandle()).contentFrame();
    await inFrame.locator('.tradingview-widget-container').waitFor({ state: 'attached' });
    assert.match((await inFrame.locator('script').allTextContents()).join(), /TradingView\.widget/);
    assert.equal(await page.locator('.doc-body script').count(), 0);
    await page.context().close();
  });

  test('tweet cards render in sandboxed frames and never run script in the page', async () => {
    const page = await openPage();
    await page.goto(`${env.base}/v1/web/Defenses/Tweet%20cards.md#a-failed-card`);
    const frames = page.locator('.doc-body iframe.tweet-frame');
    await page.locator('#toc a.active', { hasText: 'A failed card' }).waitFor();
    assert.equal(await frames.count(), 3);
    for (const frame of await frames.all()) {
      const sandbox = await frame.getAttribute('sandbox');
      assert.match(sandbox, /allow-scripts/);
      assert.doesNotMatch(sandbox, /allow-same-origin/);
    }
    // The deep link's heading is in view (frames above it that take their heights are
    // compensated by the browser's scroll anchoring).
    const top = await page.locator('#a-failed-card').evaluate((h) => h.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 200, `heading at ${top}px`);

    // The contents lead to each card; seen, a frame takes its card's height, the hostile
    // card's only up to the bound and the empty one at least the least.
    for (const [n, title, height] of [[0, 'A plain card', 240], [1, 'A hostile card', 1200], [2, 'A card that breaks out', 80]]) {
      await page.locator('#toc a', { hasText: title }).click();
      await page.locator('#toc a.active', { hasText: title }).waitFor();
      await page.waitForFunction(([n, height]) =>
        document.querySelectorAll('.doc-body iframe.tweet-frame')[n].offsetHeight === height, [n, height]);
    }

    // Each card's own script ran, in its frame.
    const inFrame = async (n, fn) => (await frames.nth(n).elementHandle()).contentFrame().then((f) => f.evaluate(fn));
    assert.equal(await inFrame(0, () => window.__ran), 1);
    assert.ok(await inFrame(1, () => window.__pwned));
    assert.equal(await inFrame(1, () => document.querySelector('#js-link').getAttribute('href')),
      "javascript:void(window.__pwned='link')");

    // The page: nothing ran, not even on a click, and nothing active is left.
    const ran = () => page.evaluate(() => [window.__pwned, window.__ran]);
    assert.deepEqual(await ran(), [undefined, undefined]);
    await page.locator('.doc-body a', { hasText: 'escaped' }).click();
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300))); // time for a slipped-through handler
    assert.deepEqual(await ran(), [undefined, undefined]);
    assert.equal(await page.locator('.doc-body :is(script, svg, [onerror], [onload])').count(), 0);
    assert.equal(await page.locator('.doc-body a[href*="javascript:"]').count(), 0);

    // The converter's own markup around the cards is as before.
    assert.deepEqual(await page.locator('#toc .toc-list a').allTextContents(),
      ['Tweet cards', 'A plain card', 'A hostile card', 'A card that breaks out', 'A failed card']);
    assert.equal(await page.locator('.doc-body h2 a.anchor').count(), 4);
    assert.ok(await page.locator('.doc-body .twitter-enclave-object.error', { hasText: 'Failed to load tweet' }).isVisible());
    // The page's policy refuses the cards' three handlers already where the stored HTML
    // is parsed, before the sanitiser drops them; nothing else is refused or fails.
    const handlers = page.errors.filter((e) => e.startsWith('policy: Executing inline event handler'));
    assert.equal(handlers.length, 3, page.errors.join('\n'));
    assert.deepEqual(page.errors.filter((e) => !handlers.includes(e)), []);
    await page.context().close();
  });

  test('the converter\'s own markup, other embeds included, reaches the page as stored', async () => {
    const page = await openPage();
    await page.goto(`${env.base}/v1/web/Attacks/Web/CSRF.md`);
    await page.locator('.doc-body h1').waitFor();
    const res = await fetch(`${env.base}/v1/files/html`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ full_path: 'Attacks/Web', file_name: 'CSRF.md' }),
    });
    const stored = await res.text();
    assert.match(stored, /youtube-enclave-object.*bilibili-enclave-object.*quail-enclave-object.*quail-image.*<ol start="3">.*language-js/s);
    await page.locator('.doc-body code.hljs').waitFor();
    // What the sanitiser keeps is the stored markup itself; the page then adds its own
    // furniture (copy buttons, colours, names), which changes none of the text.
    const seen = await page.evaluate(async (stored) => {
      const { storedContent } = await import('/v1/web/js/doc.js');
      const template = document.createElement('template');
      template.innerHTML = stored;
      const kept = document.createElement('div');
      kept.append(storedContent(stored));
      const shown = document.querySelector('.doc-body').cloneNode(true);
      shown.querySelectorAll('.copy-btn').forEach((b) => b.remove());
      return {
        kept: kept.innerHTML === template.innerHTML,
        text: shown.textContent.replace(/\u00a0/g, ' ') === template.content.textContent,
        elements: [...template.content.querySelectorAll('*')].map((e) => e.localName).join(),
        shownElements: [...shown.querySelectorAll('*')].filter((e) => !e.closest('pre') && !e.matches('.code-block'))
          .map((e) => e.localName).join(),
      };
    }, stored);
    assert.ok(seen.kept, 'the sanitiser changed the stored markup');
    assert.ok(seen.text, 'the page changed the text');
    assert.equal(seen.shownElements, seen.elements.replace(/,pre,code/, ''));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a 360 px phone gets the library in a drawer and contents above the text', async () => {
    const page = await openPage({ width: 360, height: 740 });
    const sidebarRight = async () => {
      const box = await page.locator('#sidebar').boundingBox();
      return box.x + box.width;
    };
    const toggle = page.locator('#drawer-toggle');
    assert.ok(await toggle.isVisible());
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);

    await toggle.click();
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    assert.ok(await sidebarRight() <= 360);
    await shoot(page, 'phone-drawer.png');
    await label(page, 'd:Defenses').click();
    await label(page, 'f:Defenses/防御指南.md').click();
    await page.locator('.doc-body h1', { hasText: '防御指南' }).waitFor();
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    assert.ok(await page.locator('.toc-inline summary').isVisible());
    assert.ok(!(await page.locator('#toc').isVisible()));
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `page is ${width}px wide`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('page furniture', () => {
  test('the page has its icon, nothing it asks for is missing, icon buttons have names', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    const refused = policyViolations(page);
    const missing = [];
    page.on('response', (r) => { if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`); });
    const icon = page.waitForResponse((r) => r.url().endsWith('/v1/web/favicon.svg'), { timeout: WAIT });
    await page.goto(`${env.base}/v1/web/`);
    const answer = await icon;
    assert.equal(answer.status(), 200);
    assert.match(answer.headers()['content-type'], /^image\/svg\+xml/);
    await page.locator('#tree [data-key="d:Attacks"]').waitFor({ timeout: WAIT });
    assert.deepEqual(missing, []);
    assert.deepEqual(refused, []);
    for (const name of ['Library', 'Toggle theme']) {
      assert.equal(await page.getByRole('button', { name, exact: true, includeHidden: true }).count(), 1, name);
    }
    await context.close();
  });
});

describe('sign-in', () => {
  test('a first visit signs in as a guest; the administrator and a phone sign in by dialog', async () => {
    const page = await openPage();
    const token = await page.evaluate(() => localStorage.getItem('mkb.token'));
    assert.ok(token);
    const user = await call('/v1/user/currentUser', { token });
    assert.notEqual(user.role, 1);
    assert.ok(await page.locator('#admin-panel').isHidden());
    assert.match(await page.locator('#user-box').textContent(), /Guest/);

    // A wrong password: the server's message is shown in the dialog.
    await page.getByRole('button', { name: 'Admin sign in' }).click();
    await page.locator('#login-dialog input[name="password"]').fill('not-the-password');
    await page.locator('#login-dialog button[type="submit"]').click();
    const error = page.locator('#login-dialog .form-error');
    await error.waitFor();
    assert.ok((await error.textContent()).length > 0);
    // Enter in the password field signs in.
    await page.locator('#login-dialog input[name="password"]').fill(PASSWORD);
    await page.locator('#login-dialog input[name="password"]').press('Enter');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    assert.ok(await page.locator('#admin-panel').isVisible());
    const admin = await call('/v1/user/currentUser',
      { token: await page.evaluate(() => localStorage.getItem('mkb.token')) });
    assert.equal(admin.role, 1);

    // Signing out returns to a guest; the phone login fills in the code it is handed.
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Admin sign in' }).waitFor();
    assert.ok(await page.locator('#admin-panel').isHidden());
    await page.getByRole('button', { name: 'Admin sign in' }).click();
    await page.getByRole('tab', { name: 'Phone' }).click();
    await page.getByRole('button', { name: 'Get code' }).click();
    await page.waitForFunction(() => /^\d+$/.test(document.querySelector('#login-dialog input[name="captcha"]').value));
    await page.locator('#login-dialog button[type="submit"]').click();
    await page.locator('#login-dialog').waitFor({ state: 'hidden' });
    const phone = await call('/v1/user/currentUser',
      { token: await page.evaluate(() => localStorage.getItem('mkb.token')) });
    assert.notEqual(phone.role, 1);
    assert.notEqual(await page.evaluate(() => localStorage.getItem('mkb.token')), token);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('administrator', () => {
  test('creates a folder, uploads with progress, downloads, reorders and deletes', async () => {
    const page = await openPage();
    await signInAsAdmin(page);
    const panel = page.locator('#admin-panel');
    const hardening = path.join(env.work, 'static/Defenses/Hardening');

    await label(page, 'd:Defenses').click();
    await panel.getByRole('button', { name: 'New folder' }).click();
    await page.locator('#confirm-dialog input[name="value"]').fill('Hardening');
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Create' }).click();
    await item(page, 'd:Defenses/Hardening').waitFor();
    assert.ok(fs.statSync(hardening).isDirectory());
    assert.equal(await panel.locator('.admin-target').textContent(), 'Defenses/Hardening');

    // Two files at once into the selected folder; the larger one shows its progress.
    const big = article('Firewall rules', ['Ingress', 'Egress']) + 'x '.repeat(1_500_000);
    const rows = panel.locator('.uploads li');
    await panel.locator('input.upload-file').setInputFiles([
      { name: 'Firewall.md', mimeType: 'text/markdown', buffer: Buffer.from(big) },
      { name: 'Patching.md', mimeType: 'text/markdown', buffer: Buffer.from(article('Patching', ['Cadence'])) },
    ]);
    await rows.first().locator('progress').waitFor();
    await page.locator('.uploads li.ok', { hasText: 'Firewall.md' }).waitFor();
    await page.locator('.uploads li.ok', { hasText: 'Patching.md' }).waitFor();
    await item(page, 'f:Defenses/Hardening/Firewall.md').waitFor();
    await item(page, 'f:Defenses/Hardening/Patching.md').waitFor();
    assert.ok(fs.existsSync(path.join(hardening, 'Firewall.md.html')));

    // A file past the server's upload limit fails with a reason, and nothing is stored.
    await panel.locator('input.upload-file').setInputFiles([
      { name: 'Huge.md', mimeType: 'text/markdown', buffer: Buffer.alloc(5 << 20, 'y') },
    ]);
    const huge = page.locator('.uploads li.failed', { hasText: 'Huge.md' });
    await huge.waitFor();
    assert.match(await huge.getAttribute('title'), /larger than the server accepts/);
    // The page's own reason is said in the message, not folded away as a server's text.
    await page.locator('.toast-error > .toast-text', { hasText: 'Upload of Huge.md failed: The file is larger' }).waitFor();
    assert.ok(!fs.existsSync(path.join(hardening, 'Huge.md')));

    // Download returns the stored source.
    await label(page, 'f:Defenses/Hardening/Patching.md').click();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      panel.getByRole('button', { name: 'Download' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), 'Patching.md');
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), article('Patching', ['Cadence']));

    // A file dropped on a folder row is uploaded into that folder.
    const dropped = await page.evaluateHandle(() => {
      const data = new DataTransfer();
      data.items.add(new File(['# Dropped\n'], 'Dropped.md', { type: 'text/markdown' }));
      return data;
    });
    await label(page, 'd:Attacks').dispatchEvent('dragover', { dataTransfer: dropped });
    await label(page, 'd:Defenses/Hardening').dispatchEvent('drop', { dataTransfer: dropped });
    await item(page, 'f:Defenses/Hardening/Dropped.md').waitFor();

    // Move the second entry up: tree and ordering file agree.
    const names = () => page.locator('#tree [data-key^="f:Defenses/Hardening/"] .tree-name').allTextContents();
    const before = await names();
    await label(page, `f:Defenses/Hardening/${before[1]}.md`).click();
    await panel.getByRole('button', { name: 'Move up' }).click();
    await page.waitForFunction((first) => document.querySelector(
      '#tree [data-key^="f:Defenses/Hardening/"] .tree-name').textContent === first, before[1]);
    assert.deepEqual(await names(), [before[1], before[0], ...before.slice(2)]);
    const ordered = JSON.parse(fs.readFileSync(path.join(hardening, '.ordered'), 'utf8'));
    const rank = (n) => ordered.orders.find((e) => e.file_name === `${n}.md`).order;
    assert.ok(rank(before[1]) < rank(before[0]), JSON.stringify(ordered));

    await shoot(page, 'admin.png');

    // A folder with documents is refused by the server, and the person is told.
    const confirm = () => page.locator('#confirm-dialog').getByRole('button', { name: 'Delete' }).click();
    await label(page, 'd:Defenses/Hardening').click();
    await panel.getByRole('button', { name: 'Delete' }).click();
    await confirm();
    await page.locator('.toast-error', { hasText: 'not empty' }).waitFor();
    assert.ok(fs.existsSync(hardening));

    for (const name of ['Firewall', 'Patching', 'Dropped']) {
      await label(page, `f:Defenses/Hardening/${name}.md`).click();
      await panel.getByRole('button', { name: 'Delete' }).click();
      await confirm();
      await item(page, `f:Defenses/Hardening/${name}.md`).waitFor({ state: 'detached' });
      assert.ok(!fs.existsSync(path.join(hardening, `${name}.md`)));
    }
    await label(page, 'd:Defenses/Hardening').click();
    await panel.getByRole('button', { name: 'Delete' }).click();
    await confirm();
    await item(page, 'd:Defenses/Hardening').waitFor({ state: 'detached' });
    assert.ok(!fs.existsSync(hardening));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('text search', () => {
  // Sections with words found nowhere else in the library: a document with several
  // headings, one with a Chinese section, one with accented words and one whose text
  // shows markup.
  const DESERIALIZATION = article('Deserialization', ['Safe formats', 'Gadget chains', 'Detection', 'Formats in the wild', 'Review'])
    .replace('## Gadget chains\n\n', '## Gadget chains\n\nA gadget chain turns untrusted input into code execution.\n\n')
    .replace('## Detection\n\n', '## Detection\n\nScanners flag every known gadget class in the class path.\n\n');
  const LAYERS = article('Layers', ['Perimeter', '纵深防御', 'Monitoring'])
    .replace('## 纵深防御\n\n', '## 纵深防御\n\n纵深防御是一种安全策略。\n\n');
  const CAFE = '# Cafe wifi\n\nNever trust the café network: every CAFÉ hotspot is shared, and a Café router is nobody\'s.\n';
  const PAYLOADS = '# Payloads\n\nA probe such as `<script>window.__injected = 1</script>` or ' +
    '`<img src=x onerror="window.__injected = 2">` tests the output encoding.\n';

  before(async () => {
    const token = await adminToken();
    await call('/v1/admin/mkdir', { json: { full_path: 'Attacks/Injection' }, token });
    const upload = uploader(token);
    await upload('Attacks/Injection', 'Deserialization.md', DESERIALIZATION);
    await upload('Attacks/Injection', 'Payloads.md', PAYLOADS);
    await upload('Defenses', 'Layers.md', LAYERS);
    await upload('Defenses', 'Cafe wifi.md', CAFE);
  });

  const hits = (page) => page.locator('#search .hit-link');
  const focusedHit = (page) => page.evaluate(() => {
    const a = document.activeElement;
    return a.classList.contains('hit-link') ? [...document.querySelectorAll('#search .hit-link')].indexOf(a) : a.id;
  });
  const docMarks = (page) => page.locator('.doc-body mark.search-hit').allTextContents();
  const fold = (s) => s.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
  const headingTop = (page, id) => page.locator(`[id="${id}"]`).evaluate((h) => h.getBoundingClientRect().top);

  test('typed words list matching sections; the arrows and Enter open one at its heading, words marked', async () => {
    const page = await openPage();
    await page.locator('body').press('/');
    await page.keyboard.type('gadget');
    await page.locator('#search .search-status', { hasText: '2 sections' }).waitFor();
    const first = hits(page).first();
    assert.equal(await first.locator('.hit-name').textContent(), 'Deserialization');
    assert.equal(await first.locator('.hit-path').textContent(), 'Attacks/Injection');
    assert.equal(await first.locator('.hit-heading').textContent(), 'Gadget chains');
    assert.equal(await first.getAttribute('href'), '/v1/web/Attacks/Injection/Deserialization.md#gadget-chains');
    assert.deepEqual((await first.locator('.hit-snippet mark').allTextContents()).map(fold), ['gadget']);
    assert.equal(await page.getByRole('list', { name: 'Text matches' }).getByRole('link').count(), 2);
    assert.deepEqual(await visibleNames(page), []); // no name has the word
    await shoot(page, 'search.png');

    // No name matches, so the arrows go from the box straight into the sections.
    for (const [key, expected] of [['ArrowDown', 0], ['ArrowDown', 1], ['ArrowDown', 1], ['ArrowUp', 0],
      ['ArrowUp', 'filter'], ['ArrowDown', 0]]) {
      await page.keyboard.press(key);
      assert.equal(await focusedHit(page), expected, `after ${key}`);
    }
    await page.keyboard.press('Enter');
    await page.waitForURL(`${env.base}/v1/web/Attacks/Injection/Deserialization.md#gadget-chains`);
    await page.locator('#toc a.active', { hasText: 'Gadget chains' }).waitFor();
    const top = await headingTop(page, 'gadget-chains');
    assert.ok(top >= 0 && top < 200, `heading at ${top}px`);
    const marks = await docMarks(page);
    assert.equal(marks.length, 3, JSON.stringify(marks)); // the heading and both paragraphs
    assert.ok(marks.every((m) => fold(m) === 'gadget'), JSON.stringify(marks));

    // Escape returns to the box with the words kept; again, it empties box and list.
    await page.keyboard.press('Escape');
    assert.equal(await focusedHit(page), 'filter');
    assert.equal(await page.locator('#filter').inputValue(), 'gadget');
    await page.keyboard.press('Escape');
    await page.locator('#search').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#tree .tree-item.current .tree-name').textContent(), 'Deserialization');

    // Another document comes without marks.
    await label(page, 'f:Attacks/Injection/Payloads.md').click();
    await page.locator('.doc-body h1', { hasText: 'Payloads' }).waitFor();
    assert.deepEqual(await docMarks(page), []);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('Chinese finds its section; an accented word is found without its accent, beside the names it narrows', async () => {
    const page = await openPage();
    await page.locator('#filter').fill('纵深');
    const hit = hits(page).filter({ hasText: '纵深防御' });
    await hit.waitFor();
    assert.equal(await hit.locator('.hit-name').textContent(), 'Layers');
    assert.equal((await hit.locator('.hit-snippet mark').allTextContents()).join(''), '纵深');
    await hit.click();
    await page.locator('#toc a.active', { hasText: '纵深防御' }).waitFor();
    const url = new URL(page.url());
    assert.equal(decodeURIComponent(url.pathname + url.hash), '/v1/web/Defenses/Layers.md#纵深防御');
    const marks = await docMarks(page);
    assert.ok(marks.length >= 2 && marks.every((m) => m === '纵深'), JSON.stringify(marks));

    // The name matches too: the tree narrows to it and the arrows pass through it
    // first, then on into the sections and back.
    await page.locator('#filter').fill('cafe');
    await hits(page).filter({ hasText: 'Cafe wifi' }).first().waitFor();
    assert.deepEqual(await visibleNames(page), ['Cafe wifi']);
    await page.locator('#filter').press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'd:Attacks');
    await page.keyboard.press('End');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'f:Defenses/Cafe wifi.md');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focusedHit(page), 0);
    await page.keyboard.press('ArrowUp');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), 'f:Defenses/Cafe wifi.md');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await page.locator('.doc-body h1', { hasText: 'Cafe wifi' }).waitFor();
    const accented = await docMarks(page);
    assert.deepEqual(accented, ['Cafe', 'café', 'CAFÉ', 'Café']);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a misspelt word offers the library\'s spelling, and taking it searches again', async () => {
    const page = await openPage();
    await page.locator('#filter').fill('gadgit');
    const offer = page.locator('#search .search-suggest');
    await offer.getByRole('button', { name: 'gadget' }).waitFor();
    assert.equal(await offer.textContent(), 'Did you mean gadget?');
    assert.equal(await page.locator('#search .search-status').textContent(), 'No text matches.');
    await offer.getByRole('button', { name: 'gadget' }).click();
    await hits(page).filter({ hasText: 'Gadget chains' }).waitFor();
    assert.equal(await page.locator('#filter').inputValue(), 'gadget');
    assert.equal(await focusedHit(page), 'filter');
    assert.ok(await offer.isHidden());
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('markup in a section\'s text shows as text, and only the last words typed are answered', async () => {
    const page = await openPage();
    await page.locator('#filter').fill('gadget');
    await page.locator('#filter').fill('probe');
    const snippet = hits(page).locator('.hit-snippet');
    await snippet.first().waitFor();
    const text = await snippet.first().textContent();
    assert.ok(text.includes('<script>window.__injected = 1</script>') && text.includes('<img src=x onerror='), text);
    assert.deepEqual(await snippet.first().evaluate((s) => [...s.querySelectorAll('*')].map((e) => e.localName)), ['mark']);
    assert.equal(await page.locator('#search :is(script, img)').count(), 0);
    // Longer than the pause before asking: the words typed first never come back.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
    assert.deepEqual(await hits(page).locator('.hit-name').allTextContents(), ['Payloads']);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a refused query shows the reason; nothing found says so; more results come a page at a time', async () => {
    const page = await openPage();
    const status = page.locator('#search .search-status');
    await page.locator('#filter').fill('x'.repeat(257));
    await page.locator('#search .search-error', { hasText: 'longer than 256 bytes' }).waitFor();
    assert.equal(await hits(page).count(), 0);
    await page.locator('#filter').fill('zzqxv');
    await status.filter({ hasText: 'No text matches.' }).waitFor();
    assert.ok(await page.locator('#search .search-error').isHidden());

    // The filler paragraph is in most sections of the library: more than one page.
    const all = await call(`/v1/search?q=defenders&limit=50`);
    const expected = all.hits.map((h) => `/v1/web/${[...h.full_path.split('/'), h.file_name].map(encodeURIComponent).join('/')}` +
      (h.anchor ? `#${encodeURIComponent(h.anchor)}` : ''));
    assert.ok(expected.length > 20 && expected.length === all.estimate, `${expected.length} of ${all.estimate}`);
    await page.locator('#filter').fill('defenders');
    await status.filter({ hasText: `${all.estimate} sections` }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll('#search .hit-link').length === 20);
    // From the last hit the arrow reaches the button; Enter brings the next page and
    // moves on to its first hit.
    await hits(page).first().focus();
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'More results');
    await page.keyboard.press('Enter');
    await page.waitForFunction((n) => document.querySelectorAll('#search .hit-link').length === n, expected.length);
    assert.equal(await focusedHit(page), 20);
    assert.deepEqual(await hits(page).evaluateAll((links) => links.map((a) => a.getAttribute('href'))), expected);
    assert.ok(await page.locator('#search .search-more').isHidden());
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('on a 360 px phone in the dark theme the results fit the drawer, and a hit closes it', async () => {
    const page = await openPage({ width: 360, height: 740 }, { colorScheme: 'dark' });
    await page.locator('body').press('/');
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().left >= 0);
    await page.keyboard.type('gadget');
    const second = hits(page).nth(1);
    await second.waitFor();
    for (const link of await hits(page).all()) {
      const box = await link.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 360 && box.y + box.height <= 740, JSON.stringify(box));
    }
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(21, 23, 26)');
    const mark = await hits(page).first().locator('mark').evaluate((m) => getComputedStyle(m).backgroundColor);
    assert.equal(mark, 'rgb(107, 83, 16)'); // the dark theme's own mark colour
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= 360, `page is ${width}px wide`);
    await shoot(page, 'search-phone-dark.png');

    await second.click();
    await page.waitForURL(/#detection$/);
    await page.waitForFunction(() => document.getElementById('sidebar').getBoundingClientRect().right <= 0);
    await page.locator('.doc-body mark.search-hit').first().waitFor();
    const top = await headingTop(page, 'detection');
    assert.ok(top >= 0 && top < 200, `heading at ${top}px`);
    await shoot(page, 'search-phone-dark-document.png');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('history', () => {
  test('a history damaged under the server: the save says so, the admin box tells it', async () => {
    const token = await adminToken();
    const first = await call('/v1/admin/save',
      { json: { full_path: 'Defenses', file_name: 'Kept.md', text: '# Kept\n', version: '' }, token });
    assert.equal(first.history, '');
    const packs = path.join(env.work, 'var/history/objects/pack');
    for (const name of fs.readdirSync(packs).filter((n) => n.endsWith('.pack'))) {
      const file = path.join(packs, name);
      fs.writeFileSync(file, Buffer.alloc(fs.statSync(file).size, 'x'));
    }
    const second = await call('/v1/admin/save',
      { json: { full_path: 'Defenses', file_name: 'Kept.md', text: '# Kept again\n', version: first.version }, token });
    assert.match(second.history, /set aside as var\/history\.broken-/);

    const page = await openPage();
    await signInAsAdmin(page);
    const line = page.locator('#admin-panel .history-state');
    await line.waitFor();
    assert.match(await line.textContent(), /A damaged history was set aside as var\/history\.broken-\S+ \(.+\); a new one started from the library\./);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
