// The Content-Security-Policy in the browser: script planted in a document's stored
// HTML runs neither in the front-end nor at the document's address, the embed frame's
// page is a sandbox even when opened on its own, and a document's embeds load under
// the policy without a refusal.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { WAIT, env, adminToken, uploader, openPage, policyViolations, setUp } from './harness.mjs';

// Stored HTML as a hostile card or a hand-made file on disk could leave it: each way in
// marks the window it ran in.
const PLANTED = '<h1 id="planted">Planted <a class="anchor" href="#planted">#</a></h1>\n' +
  '<p>Some text.</p>\n<script>window.__planted = "script"</script>\n' +
  '<img src="x" onerror="window.__planted = \'img\'">\n<svg onload="window.__planted = \'svg\'"></svg>\n';

const EMBEDS = '# Embeds\n\n![A talk](https://www.youtube.com/watch?v=dQw4w9WgXcQ)\n\n' +
  '![A video](https://www.bilibili.com/video/BV1xx411c7mD)\n\n![Widget](https://quail.ink/someone)\n\n' +
  '![chart](https://www.tradingview.com/chart/?symbol=NASDAQ:AAPL)\n\n' +
  '![Flow](https://example.com/flow.png?w=300px "Token flow")\n\n' +
  '![dot](data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==)\n';

async function seed() {
  const dir = path.join(env.work, 'static/Attacks');
  fs.writeFileSync(path.join(dir, 'Planted.md'), '# Planted\n');
  fs.writeFileSync(path.join(dir, 'Planted.md.html'), PLANTED);
  await uploader(await adminToken())('Defenses', 'Embeds.md', EMBEDS);
}

setUp(seed);

// Resolves once the broken image of the page has fired its error event (and so any
// handler it has would have run).
const imageFailed = (page, selector) => page.evaluate((selector) => new Promise((resolve) => {
  const img = document.querySelector(selector);
  if (img.complete) resolve();
  else img.addEventListener('error', () => setTimeout(resolve, 50), { once: true });
}), selector);

describe('content security policy', () => {
  test('script planted in stored HTML runs neither in the front-end nor at the document\'s address', async () => {
    const page = await openPage();
    await page.goto(`${env.base}/v1/web/Attacks/Planted.md`);
    await page.locator('.doc-body h1', { hasText: 'Planted' }).waitFor();
    assert.equal(await page.locator('.doc-body :is(script, svg, [onerror], [onload])').count(), 0);

    // Were markup to slip past the page's sanitiser, the policy would still run none of it.
    await page.evaluate(() => {
      const body = document.querySelector('.doc-body');
      body.insertAdjacentHTML('beforeend', '<img id="slipped" src="x" onerror="window.__planted = \'slipped img\'">');
      const script = document.createElement('script');
      script.textContent = 'window.__planted = "slipped script"';
      body.append(script);
    });
    await imageFailed(page, '#slipped');
    assert.equal(await page.evaluate(() => window.__planted), undefined);
    assert.ok(page.errors.some((e) => e.startsWith('policy: Executing inline event handler')), page.errors.join('\n'));
    assert.ok(page.errors.some((e) => e.startsWith('policy: Executing inline script')), page.errors.join('\n'));

    // The stored HTML opened at its address: the page loads, its script does not run.
    const raw = await page.context().newPage();
    const refused = policyViolations(raw);
    await raw.goto(`${env.base}/v1/docs/Attacks/Planted.md`);
    await imageFailed(raw, 'img');
    assert.equal(await raw.locator('h1').textContent(), 'Planted #');
    assert.equal(await raw.evaluate(() => window.__planted), undefined);
    assert.ok(refused.length >= 3, refused.join('\n')); // the script and both handlers
    await page.context().close();
  });

  test('the embed frame\'s page is a sandbox with an opaque origin, also opened on its own', async () => {
    const context = await env.browser.newContext();
    const page = await context.newPage();
    page.setDefaultTimeout(WAIT);
    const markup = '<p id="card">A card</p><script>try { localStorage.setItem("k", "1"); window.__stored = "yes"; }' +
      ' catch { window.__stored = "no"; }</script>';
    await page.goto(`${env.base}/v1/web/frame.html#${encodeURIComponent(JSON.stringify({ kind: 'tweet', markup }))}`);
    await page.waitForFunction(() => window.__stored);
    // The markup's own script ran, but as nobody: no origin, no storage of the site.
    assert.equal(await page.evaluate(() => window.__stored), 'no');
    assert.equal(await page.evaluate(() => self.origin), 'null');
    assert.equal(await page.locator('#card').textContent(), 'A card');
    await context.close();
  });

  test('a document\'s embeds load under the policy, nothing refused', async () => {
    const page = await openPage();
    // The chart provider's library, in the place of the real one, which is out of reach.
    await page.context().route('https://s3.tradingview.com/tv.js', (r) => r.fulfill({
      contentType: 'text/javascript',
      body: 'window.TradingView = { widget: function (o) { window.__chart = o.symbol + " in " + o.container_id; } };',
    }));
    await page.goto(`${env.base}/v1/web/Defenses/Embeds.md`);
    await page.locator('.doc-body h1', { hasText: 'Embeds' }).waitFor();
    const frames = page.locator('.doc-body iframe');
    assert.equal(await frames.count(), 4); // YouTube, Bilibili, Quail, the chart's frame
    // The chart's scripts run in its frame, in order: the library, then the widget.
    const chart = await (await page.locator('.doc-body iframe.widget-frame').elementHandle()).contentFrame();
    // Polled by time: animation frames may never come to a frame of another origin
    // that is out of sight.
    await chart.waitForFunction(() => window.__chart, null, { polling: 50 });
    assert.match(await chart.evaluate(() => window.__chart), /^NASDAQ:AAPL in tradingview_\d+$/);
    // Every frame has gone where it points (outside services end on the browser's error
    // page): a frame the policy refused would have been reported by then.
    for (let i = 0; i < WAIT / 50; i++) {
      const pending = page.frames().filter((f) => f !== page.mainFrame() && (f.url() === '' || f.url() === 'about:blank'));
      if (!pending.length) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(page.frames().length, 5);
    await page.locator('.doc-body img.quail-image').waitFor();
    await page.waitForFunction(() => [...document.querySelectorAll('.doc-body img')].every((i) => i.complete));
    assert.equal(await page.locator('.doc-body img[src^="data:image/png"]').evaluate((i) => i.naturalWidth), 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
