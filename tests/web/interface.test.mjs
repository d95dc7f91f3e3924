// The front-end as readers and the administrator meet it: the tree in each folder's
// rank order and moving entries in it, what a phone sign-in shows, the messages for a
// missing document and a folder that is not empty, links between documents, and the
// contents' highlight after a click.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  env, call, article, adminToken, uploader, openPage, item, label, signInAsAdmin, setUp,
} from './harness.mjs';

const MIXED = 'Attacks/Mixed';

// Attacks/Mixed holds folders and documents ranked in one list: each new entry goes to
// rank 1, so the last made comes first: Doc2, Sub2, Doc1, Sub1; Loose.md lies on disk
// without a rank. Defenses holds documents that link to each other and a short one.
async function seed() {
  const token = await adminToken();
  const upload = uploader(token);
  const mkdir = (p) => call('/v1/admin/mkdir', { json: { full_path: p }, token });
  await mkdir('Attacks/Web');
  await upload('Attacks/Web', 'CSRF.md', article('Cross-site request forgery', ['Tokens', 'SameSite']));
  await mkdir(MIXED);
  await mkdir(`${MIXED}/Sub1`);
  await upload(MIXED, 'Doc1.md', '# Doc one\n');
  await mkdir(`${MIXED}/Sub2`);
  await upload(`${MIXED}/Sub2`, 'Inside.md', '# Inside\n');
  await upload(MIXED, 'Doc2.md', '# Doc two\n');
  fs.writeFileSync(path.join(env.work, 'static', MIXED, 'Loose.md'), '# Loose\n');
  fs.writeFileSync(path.join(env.work, 'static', MIXED, 'Loose.md.html'), '<h1 id="loose">Loose</h1>\n');
  await upload('Defenses', 'Links.md', article('Links', ['Section A', 'Section B']).replace('## Section A\n\n',
    '## Section A\n\nRead [the CSRF page](/v1/web/Attacks/Web/CSRF.md), [its tokens](/v1/web/Attacks/Web/CSRF.md#tokens), ' +
    '[a sibling](Other.md), [further down](#section-b) and [elsewhere](https://example.com/).\n\n'));
  await upload('Defenses', 'Other.md', '# Other\n\nA sibling document.\n');
  // A page a little taller than the window: choosing its last section cannot bring
  // that heading to the top, and scrolls the one before it into the top of the window.
  await upload('Defenses', '纵深防御.md', `# 纵深防御\n\n${'简短的介绍。'.repeat(60)}\n\n## 一、威胁模型\n\n` +
    `${'威胁模型的内容。'.repeat(50)}\n\n## 二、纵深防御\n\n${'纵深防御的内容。'.repeat(40)}\n`);
}

setUp(seed);

/** The keys of a folder's entries as the tree shows them, in order ("f:Doc1.md", "d:Sub1"). */
const children = (page, folder) => page.locator(`#tree [data-key="d:${folder}"] > ul > li[role="treeitem"]`)
  .evaluateAll((items) => items.map((i) => i.dataset.key.replace(/^(.):.*\//, '$1:')));

/** Waits until the tree shows a folder's entries in this order. */
const showsOrder = (page, folder, keys) => page.waitForFunction(([folder, keys]) =>
  [...document.querySelectorAll(`#tree [data-key="d:${folder}"] > ul > li[role="treeitem"]`)]
    .map((i) => i.dataset.key.replace(/^(.):.*\//, '$1:')).join() === keys.join(), [folder, keys]);

/** The folder's ordering file: name → rank. */
function ranks(folder) {
  const { orders } = JSON.parse(fs.readFileSync(path.join(env.work, 'static', folder, '.ordered'), 'utf8'));
  return Object.fromEntries((orders || []).map((e) => [e.file_name, e.order]));
}

async function expand(page, ...folders) {
  for (const f of folders) {
    if (await item(page, `d:${f}`).getAttribute('aria-expanded') !== 'true') await label(page, `d:${f}`).click();
  }
}

describe('ordering', () => {
  test('folders and documents of a folder show in one list by rank, and every move shows', async () => {
    const page = await openPage();
    await signInAsAdmin(page);
    await expand(page, 'Attacks', MIXED);
    assert.deepEqual(await children(page, MIXED), ['f:Doc2.md', 'd:Sub2', 'f:Doc1.md', 'd:Sub1', 'f:Loose.md']);

    const panel = page.locator('#admin-panel');
    const up = panel.getByRole('button', { name: 'Move up' });
    const down = panel.getByRole('button', { name: 'Move down' });
    const state = async () => [await up.isDisabled(), await down.isDisabled()];

    // At the top ▲ is greyed; each ▼ moves the document past the entry below it.
    await label(page, `f:${MIXED}/Doc2.md`).click();
    assert.deepEqual(await state(), [true, false]);
    for (const expected of [['d:Sub2', 'f:Doc2.md', 'f:Doc1.md', 'd:Sub1', 'f:Loose.md'],
      ['d:Sub2', 'f:Doc1.md', 'f:Doc2.md', 'd:Sub1', 'f:Loose.md']]) {
      await down.click();
      await showsOrder(page, MIXED, expected);
    }
    assert.deepEqual(ranks(MIXED), { Sub2: 1, 'Doc1.md': 2, 'Doc2.md': 3, Sub1: 4 });
    // The last ranked entry cannot go lower; an unranked one has no place to move.
    await label(page, `d:${MIXED}/Sub1`).click();
    assert.deepEqual(await state(), [false, true]);
    await label(page, `f:${MIXED}/Loose.md`).click();
    assert.deepEqual(await state(), [true, true]);

    // Dragged onto the upper half of the first entry, Sub1 goes to the top.
    await label(page, `d:${MIXED}/Sub1`).dragTo(label(page, `d:${MIXED}/Sub2`), { targetPosition: { x: 20, y: 3 } });
    await showsOrder(page, MIXED, ['d:Sub1', 'd:Sub2', 'f:Doc1.md', 'f:Doc2.md', 'f:Loose.md']);
    assert.deepEqual(ranks(MIXED), { Sub1: 1, Sub2: 2, 'Doc1.md': 3, 'Doc2.md': 4 });

    // The keyboard's way: Alt+ArrowDown on the focused entry, which keeps the focus.
    await item(page, `d:${MIXED}/Sub1`).focus();
    await page.keyboard.press('Alt+ArrowDown');
    await showsOrder(page, MIXED, ['d:Sub2', 'd:Sub1', 'f:Doc1.md', 'f:Doc2.md', 'f:Loose.md']);
    assert.equal(await page.evaluate(() => document.activeElement.dataset.key), `d:${MIXED}/Sub1`);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('ranks with gaps, as a hand-edited ordering file has them, still move one place a click', async () => {
    const folder = 'Attacks/Gaps';
    const token = await adminToken();
    await call('/v1/admin/mkdir', { json: { full_path: folder }, token });
    for (const n of ['c', 'b', 'a']) await uploader(token)(folder, `${n}.md`, `# ${n}\n`);
    fs.writeFileSync(path.join(env.work, 'static', folder, '.ordered'),
      JSON.stringify({ orders: [{ file_name: 'a.md', order: 1 }, { file_name: 'b.md', order: 4 }, { file_name: 'c.md', order: 9 }] }));
    const page = await openPage();
    await signInAsAdmin(page);
    await expand(page, 'Attacks', folder);
    await label(page, `f:${folder}/c.md`).click();
    await page.locator('#admin-panel').getByRole('button', { name: 'Move up' }).click();
    await showsOrder(page, folder, ['f:a.md', 'f:c.md', 'f:b.md']);
    const r = ranks(folder);
    assert.ok(r['a.md'] < r['c.md'] && r['c.md'] < r['b.md'], JSON.stringify(r));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('sign-in state', () => {
  test('after a phone sign-in the header names the server\'s profile and offers sign-out, without admin rights', async () => {
    const page = await openPage();
    const profile = await call('/v1/user/currentUser', { token: await page.evaluate(() => localStorage.getItem('mkb.token')) });
    await page.getByRole('button', { name: 'Admin sign in' }).click();
    await page.getByRole('tab', { name: 'Phone' }).click();
    await page.getByRole('button', { name: 'Get code' }).click();
    await page.waitForFunction(() => /^\d+$/.test(document.querySelector('#login-dialog input[name="captcha"]').value));
    await page.locator('#login-dialog input[name="captcha"]').press('Enter');
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    const box = page.locator('#user-box');
    assert.match(await box.textContent(), new RegExp(profile.name));
    assert.doesNotMatch(await box.textContent(), /Guest|Admin sign in/);
    assert.ok(await page.locator('#admin-panel').isHidden());
    // The same after a reload; signing out returns to a guest.
    await page.reload();
    await page.getByRole('button', { name: 'Sign out' }).waitFor();
    assert.ok(await page.locator('#admin-panel').isHidden());
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.getByRole('button', { name: 'Admin sign in' }).waitFor();
    assert.match(await box.textContent(), /Guest/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the administrator is named by the server\'s profile, and the admin box shows no stray text', async () => {
    const page = await openPage();
    await signInAsAdmin(page);
    const profile = await call('/v1/user/currentUser', { token: await page.evaluate(() => localStorage.getItem('mkb.token')) });
    assert.equal(await page.locator('#user-box .who-name').textContent(), profile.name);
    const panel = page.locator('#admin-panel');
    assert.equal(await panel.locator('.admin-target').textContent(), 'Select a folder or document');
    assert.doesNotMatch(await panel.textContent(), /null|undefined/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('messages', () => {
  test('a missing document is "not found" with ways on; the server\'s text only in the details', async () => {
    const page = await openPage();
    await page.goto(`${env.base}/v1/web/Attacks/Nope.md`);
    const message = page.locator('#doc .doc-error');
    await message.locator('h1', { hasText: 'Document not found' }).waitFor();
    const details = message.locator('details');
    assert.ok(!(await details.evaluate((d) => d.open)));
    assert.match(await details.textContent(), /no such file or directory/);
    const shown = await message.evaluate((m) => [...m.childNodes].filter((n) => n.localName !== 'details')
      .map((n) => n.textContent).join(' '));
    assert.doesNotMatch(shown, /stat |static\/|no such file/);
    assert.equal(await page.locator('.toast').count(), 0);
    // The way back leads home without a reload.
    await page.evaluate(() => { window.__stayed = true; });
    await message.getByRole('link', { name: 'Back to the library' }).click();
    await page.waitForURL(`${env.base}/v1/web/`);
    await page.locator('#doc .home').waitFor();
    assert.equal(await page.evaluate(() => window.__stayed), true);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a folder that is not empty says what it holds; the server\'s text only in the details', async () => {
    const page = await openPage();
    await signInAsAdmin(page);
    await expand(page, 'Attacks', MIXED);
    await label(page, `d:${MIXED}/Sub2`).click();
    await page.locator('#admin-panel').getByRole('button', { name: 'Delete' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Delete' }).click();
    const toast = page.locator('.toast-error');
    await toast.waitFor();
    assert.match(await toast.locator('.toast-text').evaluate((t) => t.firstChild.textContent),
      /^The folder "Attacks\/Mixed\/Sub2" is not empty \(it holds 1 document\)/);
    assert.doesNotMatch(await toast.locator('.toast-text').evaluate((t) => t.firstChild.textContent), /remove |static\//);
    assert.match(await toast.locator('details').textContent(), /directory not empty/);
    assert.ok(fs.existsSync(path.join(env.work, 'static', MIXED, 'Sub2/Inside.md')));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('links', () => {
  test('links to other documents open in the page, links to headings scroll, outside links stay the browser\'s', async () => {
    const page = await openPage();
    const requests = [];
    page.on('request', (r) => requests.push(new URL(r.url()).pathname));
    await page.goto(`${env.base}/v1/web/Defenses/Links.md`);
    await page.locator('.doc-body h1', { hasText: 'Links' }).waitFor();
    await page.evaluate(() => { window.__stayed = true; });
    const doc = page.locator('.doc-body');

    requests.length = 0;
    await doc.getByRole('link', { name: 'the CSRF page' }).click();
    await page.waitForURL(`${env.base}/v1/web/Attacks/Web/CSRF.md`);
    await page.locator('.doc-body h1', { hasText: 'Cross-site request forgery' }).waitFor();
    assert.deepEqual(requests.filter((p) => !p.endsWith('/favicon.svg')), ['/v1/docs/Attacks/Web/CSRF.md']);
    assert.equal(await page.locator('#tree .tree-item.current .tree-name').textContent(), 'CSRF');

    // Back, and on to a heading of the other document.
    await page.goBack();
    await page.locator('.doc-body h1', { hasText: 'Links' }).waitFor();
    await doc.getByRole('link', { name: 'its tokens' }).click();
    await page.waitForURL(/CSRF\.md#tokens$/);
    await page.locator('#toc a.active', { hasText: 'Tokens' }).waitFor();
    const top = await page.locator('#tokens').evaluate((h) => h.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 200, `heading at ${top}px`);

    // A relative link to a sibling, and a link to a heading of the same document.
    await page.goBack();
    await page.locator('.doc-body h1', { hasText: 'Links' }).waitFor();
    await doc.getByRole('link', { name: 'a sibling' }).click();
    await page.locator('.doc-body h1', { hasText: 'Other' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/v1/web/Defenses/Other.md');
    await page.goBack();
    await page.locator('.doc-body h1', { hasText: 'Links' }).waitFor();
    await doc.getByRole('link', { name: 'further down' }).click();
    await page.waitForURL(/Links\.md#section-b$/);
    await page.waitForFunction(() => {
      const top = document.getElementById('section-b').getBoundingClientRect().top;
      return top >= 0 && top < 200;
    });
    assert.equal(await page.evaluate(() => window.__stayed), true);
    assert.equal(await doc.getByRole('link', { name: 'elsewhere' }).getAttribute('href'), 'https://example.com/');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('contents', () => {
  test('on a short page the section clicked keeps the highlight until the reader scrolls', async () => {
    const page = await openPage({ width: 1400, height: 700 });
    await page.goto(`${env.base}/v1/web/Defenses/${encodeURIComponent('纵深防御.md')}`);
    await page.locator('.doc-body h1').waitFor();
    const active = () => page.locator('#toc a.active').allTextContents();
    await page.locator('#toc a', { hasText: '二、纵深防御' }).click();
    await page.waitForURL(/#%E4%BA%8C/);
    // Long enough for the smooth scroll to end and the page to settle.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 800)));
    const top = await page.locator('[id="二-纵深防御"]').evaluate((h) => h.getBoundingClientRect().top);
    assert.ok(top > 200, `the page could bring the heading to ${top}px; it is not short enough`);
    assert.deepEqual(await active(), ['二、纵深防御']);
    // The reader scrolls up: the highlight follows the page again.
    await page.mouse.move(700, 400);
    await page.mouse.wheel(0, -2000);
    await page.waitForFunction(() => document.querySelector('#toc a.active').textContent === '纵深防御');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
