// Writing in the browser: the editor with its toolbar, shortcuts and live preview,
// saves that never overwrite an unseen version, new documents, renames and moves,
// versions restored, and a deleted document brought back.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { env, call, article, adminToken, uploader, openPage, item, label, signInAsAdmin, setUp } from './harness.mjs';

const FOLDER = 'Attacks/Web';
const file = (name) => path.join(env.work, 'static', FOLDER, name);

async function seed() {
  const token = await adminToken();
  await call('/v1/admin/mkdir', { json: { full_path: FOLDER }, token });
  await call('/v1/admin/mkdir', { json: { full_path: 'Defenses/Moved here' }, token });
  const upload = uploader(token);
  await upload(FOLDER, 'Notes.md', '# Notes\n\nThe first text.\n');
  await upload(FOLDER, 'Other.md', article('Other', ['One']));
  await upload(FOLDER, 'Old.md', '# Old\n\nVersion one.\n');
}

setUp(seed);

async function adminOn(page, name) {
  await signInAsAdmin(page);
  await label(page, 'd:Attacks').click();
  await label(page, `d:${FOLDER}`).click();
  if (name) {
    await label(page, `f:${FOLDER}/${name}`).click();
    await page.locator('.doc-body h1').waitFor();
  }
  return page.locator('#admin-panel');
}

/** Saves through the API as another writer would, from the version on disk. */
async function saveElsewhere(name, text) {
  const token = await adminToken();
  const res = await fetch(`${env.base}/v1/admin/download`, {
    method: 'POST', headers: { Authorization: token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ full_path: FOLDER, file_name: name }),
  });
  const version = res.headers.get('ETag').replace(/"/g, '');
  await call('/v1/admin/save', { json: { full_path: FOLDER, file_name: name, text, version }, token });
}

describe('editor', () => {
  test('edits with toolbar and shortcuts, previews as it types, saves with Ctrl+S, guards unsaved changes', async () => {
    const page = await openPage();
    const panel = await adminOn(page, 'Notes.md');
    await panel.getByRole('button', { name: 'Edit', exact: true }).click();
    const text = page.locator('.editor-text');
    await text.waitFor();
    assert.equal(await text.inputValue(), '# Notes\n\nThe first text.\n');
    assert.equal(await page.evaluate(() => document.activeElement.className), 'editor-text');

    // Typing shows in the preview; the toolbar and Ctrl+B wrap the selection.
    await text.press('Control+End');
    await page.keyboard.type('\n## A new part\n\nbold');
    await page.locator('.editor-preview h2', { hasText: 'A new part' }).waitFor();
    await page.keyboard.press('Shift+Home');
    await page.keyboard.press('Control+b');
    await page.locator('.editor-preview strong', { hasText: 'bold' }).waitFor();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await page.locator('.editor-toolbar').getByRole('button', { name: 'List' }).click();
    await page.keyboard.type('item');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Tab');
    await page.keyboard.type('- nested');
    await page.locator('.editor-preview li li', { hasText: 'nested' }).waitFor();
    assert.match(await page.locator('.editor-status').textContent(), /Unsaved/);

    // Leaving with unsaved changes asks; staying keeps the text.
    await label(page, `f:${FOLDER}/Other.md`).click();
    const ask = page.locator('#confirm-dialog[open]');
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    assert.ok(await text.isVisible());
    // The dialog gives the focus back to the item clicked once its close event runs,
    // which may come after the click has returned.
    await page.waitForFunction(() => document.activeElement.classList.contains('tree-item'));

    await text.press('Control+s');
    await page.locator('.editor-status', { hasText: /^Saved$/ }).waitFor();
    const saved = fs.readFileSync(file('Notes.md'), 'utf8');
    assert.equal(saved, '# Notes\n\nThe first text.\n\n## A new part\n\n**bold**\n- item\n  - nested');
    assert.match(fs.readFileSync(file('Notes.md.html'), 'utf8'), /<strong>bold<\/strong>/);
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.doc-body h2', { hasText: 'A new part' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a save over a version changed meanwhile shows both texts and saves only when asked', async () => {
    const page = await openPage();
    const panel = await adminOn(page, 'Other.md');
    await panel.getByRole('button', { name: 'Edit', exact: true }).click();
    const text = page.locator('.editor-text');
    await text.waitFor();
    await saveElsewhere('Other.md', '# Other\n\nWritten in another tab.\n');
    await text.fill('# Other\n\nMine.\n');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    const conflict = page.locator('.editor-conflict');
    await conflict.waitFor();
    assert.match(await conflict.textContent(), /was changed since you opened it/);
    assert.deepEqual(await conflict.locator('.conflict-text').allTextContents(),
      ['# Other\n\nWritten in another tab.\n', '# Other\n\nMine.\n']);
    assert.equal(fs.readFileSync(file('Other.md'), 'utf8'), '# Other\n\nWritten in another tab.\n');
    await conflict.getByRole('button', { name: 'Save mine over it' }).click();
    await page.locator('.editor-status', { hasText: /^Saved$/ }).waitFor();
    assert.equal(fs.readFileSync(file('Other.md'), 'utf8'), '# Other\n\nMine.\n');
    assert.ok(await conflict.isHidden());
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('a new document is created at the top of its folder; a name that exists is not overwritten', async () => {
    const page = await openPage();
    const panel = await adminOn(page);
    await panel.getByRole('button', { name: 'New document' }).click();
    await page.locator('.editor-name').fill('Fresh');
    await page.locator('.editor-text').fill('# Fresh\n\nNew here.\n');
    await page.locator('.editor-text').press('Control+s');
    await item(page, `f:${FOLDER}/Fresh.md`).waitFor();
    const ranks = JSON.parse(fs.readFileSync(file('.ordered'), 'utf8')).orders;
    assert.equal(ranks.find((e) => e.file_name === 'Fresh.md').order, 1);
    await page.getByRole('button', { name: 'Close', exact: true }).click();
    await page.locator('.doc-body h1', { hasText: 'Fresh' }).waitFor();

    await panel.getByRole('button', { name: 'New document' }).click();
    await page.locator('.editor-name').fill('Notes.md');
    await page.locator('.editor-text').fill('# Not the notes\n');
    await page.locator('.editor-text').press('Control+s');
    await page.locator('.editor-conflict', { hasText: 'exists already' }).waitFor();
    assert.doesNotMatch(fs.readFileSync(file('Notes.md'), 'utf8'), /Not the notes/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe('rename, move and versions', () => {
  test('a document is renamed and moved by dialog and followed there', async () => {
    const page = await openPage();
    const panel = await adminOn(page, 'Old.md');
    await panel.getByRole('button', { name: 'Rename or move…' }).click();
    const dialog = page.locator('#confirm-dialog[open]');
    await dialog.locator('input[name="to_name"]').fill('Older.md');
    await dialog.locator('select[name="to_path"]').selectOption('Defenses/Moved here');
    await dialog.getByRole('button', { name: 'Move' }).click();
    await page.waitForURL(`${env.base}/v1/web/Defenses/Moved%20here/Older.md`);
    await page.locator('.doc-body h1', { hasText: 'Old' }).waitFor();
    assert.ok(fs.existsSync(path.join(env.work, 'static/Defenses/Moved here/Older.md.html')));
    assert.ok(!fs.existsSync(file('Old.md')));
    await item(page, 'f:Defenses/Moved here/Older.md').waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an entry dragged onto a folder in the tree moves into it, its rank with it', async () => {
    const page = await openPage();
    await adminOn(page);
    await label(page, 'd:Defenses').click();
    await item(page, 'd:Defenses/Moved here').waitFor();
    const before = JSON.parse(fs.readFileSync(file('.ordered'), 'utf8')).orders.find((e) => e.file_name === 'Other.md').order;
    await label(page, `f:${FOLDER}/Other.md`).dragTo(label(page, 'd:Defenses/Moved here'));
    await item(page, 'f:Defenses/Moved here/Other.md').waitFor();
    assert.ok(fs.existsSync(path.join(env.work, 'static/Defenses/Moved here/Other.md.html')));
    assert.ok(!fs.existsSync(file('Other.md')));
    const into = JSON.parse(fs.readFileSync(path.join(env.work, 'static/Defenses/Moved here/.ordered'), 'utf8')).orders;
    assert.equal(into.find((e) => e.file_name === 'Other.md').order, Math.min(before, into.length));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an older version is compared and restored; a deleted document comes back from the list', async () => {
    await saveElsewhere('Notes.md', '# Notes\n\nThe second text.\n');
    const page = await openPage();
    const panel = await adminOn(page, 'Notes.md');
    await panel.getByRole('button', { name: 'Versions' }).click();
    const versions = page.locator('.version-btn');
    await versions.first().waitFor();
    assert.ok(await versions.count() >= 3);
    await versions.last().click(); // the upload
    const diff = page.locator('.versions-detail .diff');
    await diff.waitFor();
    assert.deepEqual(await diff.locator('.diff-add').allTextContents(), ['+ The first text.\n']);
    assert.deepEqual(await diff.locator('.diff-del').allTextContents(), ['− The second text.\n']);
    await page.getByRole('button', { name: 'Restore this version' }).click();
    await page.locator('.doc-body p', { hasText: 'The first text.' }).waitFor();
    assert.equal(fs.readFileSync(file('Notes.md'), 'utf8'), '# Notes\n\nThe first text.\n');

    // Deleted, then restored from the admin box's list.
    await panel.getByRole('button', { name: 'Delete' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: 'Delete' }).click();
    await item(page, `f:${FOLDER}/Notes.md`).waitFor({ state: 'detached' });
    await panel.locator('details.deleted > summary').click();
    await panel.getByRole('button', { name: `Restore ${FOLDER}/Notes.md` }).click();
    await item(page, `f:${FOLDER}/Notes.md`).waitFor();
    assert.equal(fs.readFileSync(file('Notes.md'), 'utf8'), '# Notes\n\nThe first text.\n');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('the whole library is exported as an archive the browser saves', async () => {
    const page = await openPage(undefined, { acceptDownloads: true });
    const panel = await adminOn(page);
    await panel.locator('.export-format').selectOption('tar');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      panel.getByRole('button', { name: 'Export library' }).click(),
    ]);
    assert.match(download.suggestedFilename(), /^library-\d{4}-\d{2}-\d{2}\.tar$/);
    const saved = path.join(env.work, 'export.tar');
    await download.saveAs(saved);
    const names = execFileSync('tar', ['tf', saved], { encoding: 'utf8' }).split('\n');
    fs.rmSync(saved);
    for (const name of ['Attacks/', `${FOLDER}/`, `${FOLDER}/Notes.md`, `${FOLDER}/.ordered`]) {
      assert.ok(names.includes(name), `${name} in ${names.join(', ')}`);
    }
    assert.ok(!names.some((n) => n.endsWith('.html')), 'no rendered pages unless asked for');
    await panel.locator('.export-status', { hasText: /\.tar, [\d.]+ MB$/ }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test('an archive is imported into the selected folder after its plan is shown', async () => {
    const made = path.join(env.work, 'to-import');
    fs.mkdirSync(path.join(made, 'Imported'), { recursive: true });
    fs.writeFileSync(path.join(made, 'Imported', 'Guide.md'), '# Guide\n\nBrought in.\n');
    fs.writeFileSync(path.join(made, 'Imported', 'notes.txt'), 'not Markdown');
    const archive = path.join(env.work, 'import.tar.gz');
    execFileSync('tar', ['czf', archive, '-C', made, 'Imported']);
    const page = await openPage();
    const panel = await adminOn(page);
    await panel.locator('.import-file').setInputFiles(archive);
    const dialog = page.locator('#confirm-dialog');
    await dialog.getByText('Into Attacks/Web: 1 new documents, 1 new folders.').waitFor();
    await dialog.locator('summary', { hasText: 'Skipped (1)' }).click();
    await dialog.getByText('Attacks/Web/Imported/notes.txt: not Markdown').waitFor();
    assert.ok(!fs.existsSync(file('Imported/Guide.md')), 'nothing written before the choice');
    await dialog.getByRole('button', { name: 'Import', exact: true }).click();
    await item(page, `d:${FOLDER}/Imported`).waitFor();
    assert.equal(fs.readFileSync(file('Imported/Guide.md'), 'utf8'), '# Guide\n\nBrought in.\n');
    assert.ok(fs.existsSync(file('Imported/Guide.md.html')));
    fs.rmSync(made, { recursive: true });
    fs.rmSync(archive);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});
