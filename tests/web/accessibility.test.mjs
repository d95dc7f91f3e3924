// Accessibility of the front-end: axe-core finds nothing on the landing page, an open
// document, the sign-in dialog, the admin box, the editor and a document's versions,
// in both themes, at 1280 and 360 px;
// and the keyboard reaches what the mouse does (skip link, wide code blocks, heading
// links, dialogs that keep and give back the focus, named icon buttons).

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  env, call, article, adminToken, uploader, openPage, item, label, signInAsAdmin, setUp, axeViolations,
} from './harness.mjs';

const WIDE = `const header = { Authorization: \`Bearer \${token}\`, 'Content-Type': 'application/json', 'X-Request-Id': crypto.randomUUID() };`;

async function seed() {
  const token = await adminToken();
  const upload = uploader(token);
  await call('/v1/admin/mkdir', { json: { full_path: 'Attacks/Web' }, token });
  await upload('Attacks/Web', 'CSRF.md', article('Cross-site request forgery', ['Tokens', 'SameSite']) +
    `\n\`\`\`js\n${WIDE}\n\`\`\`\n\n\`\`\`\nplain block\n\`\`\`\n\n` +
    '> A quote with a [link](/v1/web/Attacks/Web/XSS.md).\n\n- one\n- two\n\n' +
    '![A talk](https://www.youtube.com/watch?v=dQw4w9WgXcQ)\n\n![A video](https://www.bilibili.com/video/BV1xx411c7mD)\n\n' +
    '![Flow](https://example.com/flow.png?w=300px "Token flow")\n\n#### A fourth level\n\nDeep.\n');
  await upload('Attacks/Web', 'XSS.md', article('Cross-site scripting', ['Reflected']));
  await upload('Defenses', 'Firewalls.md', article('Firewalls', ['Rules']));
  // Headings whose last word ends ever closer to the edge of a 360 px column: for one
  // of them " #" no longer fits after it.
  await upload('Defenses', 'Headings.md', '# Headings\n\n' +
    Array.from({ length: 22 }, (_, k) => `## Layered ${'d'.repeat(k + 3)}\n\nText.\n`).join('\n'));
}

setUp(seed);

const DOCUMENT = '/v1/web/Attacks/Web/CSRF.md';

function report(violations) {
  return violations.map((v) => `${v.impact} ${v.id}: ${v.help}\n    ${v.nodes.slice(0, 5).join('\n    ')}`).join('\n  ');
}

describe('axe-core', () => {
  for (const colorScheme of ['light', 'dark']) {
    for (const width of [1280, 360]) {
      test(`no violations, ${colorScheme} theme, ${width} px`, async () => {
        const page = await openPage({ width, height: 800 }, { colorScheme });
        const narrow = width < 860;
        const found = {};
        const check = async (where) => {
          const violations = await axeViolations(page);
          if (violations.length) found[where] = report(violations);
        };
        await page.locator('#doc .home-recent').waitFor();
        await check('landing page');

        await page.goto(`${env.base}${DOCUMENT}`);
        await page.locator('.doc-body code.hljs').waitFor();
        await check('open document');

        await page.getByRole('button', { name: 'Admin sign in' }).click();
        await page.locator('#login-dialog[open]').waitFor();
        await check('sign-in dialog');
        await page.getByRole('tab', { name: 'Phone' }).click();
        await check('sign-in dialog, phone');
        await page.keyboard.press('Escape');

        await signInAsAdmin(page);
        if (narrow) await page.locator('#drawer-toggle').click();
        await label(page, 'd:Attacks').click();
        await label(page, 'd:Attacks/Web').click();
        await label(page, 'f:Attacks/Web/XSS.md').click();
        if (narrow) await page.locator('#drawer-toggle').click();
        await page.locator('.doc-body h1', { hasText: 'Cross-site scripting' }).waitFor();
        if (narrow) await page.locator('#drawer-toggle').click();
        await page.locator('#admin-panel').getByRole('button', { name: 'Delete' }).waitFor();
        await check('admin box');

        // The editor (its preview drawn) and a document's versions, one compared.
        const drawerOpen = async () => {
          if (narrow && !(await page.locator('#sidebar.open').count())) await page.locator('#drawer-toggle').click();
        };
        await drawerOpen();
        await page.locator('#admin-panel').getByRole('button', { name: 'Edit', exact: true }).click();
        await page.locator('.editor-preview h1').waitFor({ state: 'attached' });
        await check('editor');
        await drawerOpen();
        await page.locator('#admin-panel').getByRole('button', { name: 'Versions' }).click();
        await page.locator('.version-btn').first().click();
        await page.locator('.versions-detail .versions-summary').waitFor();
        await check('versions');

        assert.deepEqual(Object.keys(found), [], Object.entries(found).map(([k, v]) => `${k}:\n  ${v}`).join('\n'));
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    }
  }
});

describe('keyboard', () => {
  test('the skip link, wide code blocks and heading links are reached with Tab', async () => {
    const page = await openPage();
    await page.goto(`${env.base}${DOCUMENT}`);
    await page.locator('.doc-body code.hljs').waitFor();
    await page.keyboard.press('Tab');
    const skip = page.locator('#skip-link');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-link');
    assert.ok(await skip.isVisible());
    await page.keyboard.press('Enter');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'doc');

    // Tab from the document's start: heading links, then the wide block (a plain block
    // that fits takes no stop), each visible when focused.
    const stops = [];
    for (let i = 0; i < 40 && !stops.includes('pre'); i++) {
      await page.keyboard.press('Tab');
      const now = await page.evaluate(() => {
        const a = document.activeElement;
        return { tag: a.localName, cls: a.className, label: a.getAttribute('aria-label') || a.textContent.trim(),
          opacity: getComputedStyle(a).opacity };
      });
      if (now.cls === 'anchor') {
        assert.equal(now.opacity, '1', `${now.label} is focused but not shown`);
        stops.push(now.label);
      } else if (now.tag === 'pre') {
        stops.push('pre');
      }
    }
    assert.deepEqual(stops.slice(0, 2), ['Link to the section “Cross-site request forgery”', 'Link to the section “Tokens”']);
    assert.equal(stops[stops.length - 1], 'pre');
    const scrolled = await page.evaluate(async () => {
      const pre = document.activeElement;
      const before = pre.scrollLeft;
      return { before, wide: pre.scrollWidth > pre.clientWidth };
    });
    assert.ok(scrolled.wide);
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction(() => document.activeElement.scrollLeft > 0);
    assert.equal(await page.locator('.doc-body pre:not([tabindex])').count(), 1); // the plain block fits
    for (const name of ['Copy js code', 'Copy code']) {
      assert.equal(await page.locator('.doc-body').getByRole('button', { name, exact: true }).count(), 1, name);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('at 360 px a heading\'s link never stands on a line of its own', async () => {
    const page = await openPage({ width: 360, height: 740 });
    await page.goto(`${env.base}/v1/web/Defenses/Headings.md`);
    await page.locator('.doc-body h1').waitFor();
    const alone = await page.locator('.doc-body h2').evaluateAll((heads) => heads.map((h) => {
      const a = h.querySelector('a.anchor');
      const range = document.createRange();
      range.setStart(h, 0);
      range.setEndBefore(a);
      const lines = [...range.getClientRects()].filter((r) => r.width > 1).map((r) => Math.round(r.top));
      const anchor = a.getBoundingClientRect();
      const shares = lines.some((top) => Math.abs(top - anchor.top) < 6);
      return { text: h.textContent, lines: new Set(lines).size, anchor: Math.round(anchor.top), right: Math.round(anchor.right), shares };
    })).then((all) => all.filter((l) => !l.shares || l.right > 360));
    assert.deepEqual(alone, []);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= 360);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('dialogs keep Tab inside and give the focus back; icon buttons have names', async () => {
    const page = await openPage();
    const opener = page.getByRole('button', { name: 'Admin sign in' });
    await opener.focus();
    await page.keyboard.press('Enter');
    await page.locator('#login-dialog[open]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.name), 'password');
    const inside = [];
    for (let i = 0; i < 12; i++) {
      await page.keyboard.press('Tab');
      inside.push(await page.evaluate(() => !!document.activeElement.closest('#login-dialog')));
    }
    assert.ok(inside.every(Boolean), JSON.stringify(inside));
    await page.keyboard.press('Shift+Tab');
    assert.ok(await page.evaluate(() => !!document.activeElement.closest('#login-dialog')));
    await page.keyboard.press('Escape');
    await page.locator('#login-dialog').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Admin sign in');

    // The confirmation dialog gives the focus back to the button that opened it.
    await signInAsAdmin(page);
    await label(page, 'd:Attacks').click();
    await label(page, 'd:Attacks/Web').click();
    await label(page, 'f:Attacks/Web/XSS.md').click();
    const remove = page.locator('#admin-panel').getByRole('button', { name: 'Delete' });
    await remove.focus();
    await page.keyboard.press('Enter');
    await page.locator('#confirm-dialog[open]').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Cancel');
    await page.keyboard.press('Enter');
    await page.locator('#confirm-dialog').waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
    assert.ok(await item(page, 'f:Attacks/Web/XSS.md').isVisible());

    for (const name of ['Library', 'Toggle theme', 'Move up', 'Move down']) {
      assert.ok(await page.getByRole('button', { name, exact: true, includeHidden: true }).count() >= 1, name);
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
