// Paths and addresses (js/paths.js) and the overview helpers (js/library.js): the two
// addresses of a document, the page address read back, a folder's display order, and
// what the home page and the moves are given from the overview.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { docHtmlUrl, docPageUrl, joinPath, pageDocument } from '../../assets/web/v1/js/paths.js';
import {
  findDir, folderEntries, folderPaths, locateEntry, recentDocuments, sortEntries,
} from '../../assets/web/v1/js/library.js';

describe('addresses', () => {
  // Names as a library may hold them: characters with a meaning in an address.
  const NAMES = [
    ['Attacks/Web', 'SQL Injection.md'],
    ['Defenses', '100% #1 ?.md'],
    ['Attacks/Über/注入', 'Café & co+1.md'],
    ['Attacks/a%2Fb', 'x%41.md'],
  ];

  test('the page address and the HTML address encode each part and keep the slashes', () => {
    assert.equal(docPageUrl('Attacks/Web', 'SQL Injection.md'), '/v1/web/Attacks/Web/SQL%20Injection.md');
    assert.equal(docHtmlUrl('Attacks/Web', 'SQL Injection.md'), '/v1/docs/Attacks/Web/SQL%20Injection.md');
    assert.equal(docPageUrl('Defenses', '100% #1 ?.md'), '/v1/web/Defenses/100%25%20%231%20%3F.md');
    assert.equal(docHtmlUrl('', 'Top.md'), '/v1/docs/Top.md');
  });

  test('a page address names its document again', () => {
    for (const [parent, name] of NAMES) {
      assert.deepEqual(pageDocument(docPageUrl(parent, name)), { parent, name }, `${parent} ${name}`);
      // What a browser's address bar holds is the path as sent, or as typed, decoded.
      assert.deepEqual(pageDocument(new URL(docPageUrl(parent, name), 'http://h').pathname), { parent, name });
    }
  });

  test('an address that names no document', () => {
    for (const path of ['/v1/web/', '/v1/web', '/v1/web/Attacks', '/v1/web/Attacks/', '/', '/v1/docs/Attacks/a.md', '/other/v1/web/A/b.md']) {
      assert.equal(pageDocument(path), null, path);
    }
  });

  test('empty parts are left out and a broken escape is kept as written', () => {
    assert.deepEqual(pageDocument('/v1/web//Attacks//Web/a.md'), { parent: 'Attacks/Web', name: 'a.md' });
    assert.deepEqual(pageDocument('/v1/web/Attacks/100%.md'), { parent: 'Attacks', name: '100%.md' });
    assert.deepEqual(pageDocument('/v1/web/Attacks/%E0%A4%A.md'), { parent: 'Attacks', name: '%E0%A4%A.md' });
  });

  test('joinPath leaves out empty parts', () => {
    assert.equal(joinPath('Attacks', 'Web', 'a.md'), 'Attacks/Web/a.md');
    assert.equal(joinPath('', 'a.md'), 'a.md');
    assert.equal(joinPath('Attacks', undefined, null, '', 'b'), 'Attacks/b');
    assert.equal(joinPath(), '');
  });
});

// An overview as /v1/info gives it: folder nodes with their dirs and files.
const ROOT = {
  dirs: [
    {
      name: 'Attacks', order: 1, files: [], dirs: [
        {
          name: 'Web', order: 2,
          files: [
            { name: 'XSS.md', order: 1, modified_at: 300 },
            { name: 'CSRF.md', order: 0, modified_at: 500 },
            { name: 'Bypass.md', order: 0, modified_at: 500 },
            { name: 'SQL.md', order: 3, modified_at: 100 },
          ],
          dirs: [{ name: 'Deep', order: 2, files: [{ name: 'aside.md', modified_at: 500 }], dirs: [] }],
        },
        { name: 'Network', order: 1, files: [{ name: 'ARP.md', order: 1 }], dirs: [] },
        { name: '.hidden', files: [{ name: 'trash.md', modified_at: 900 }], dirs: [] },
      ],
    },
    { name: 'Defenses', order: 2, files: [{ name: 'WAF.md', order: 1, modified_at: 400 }], dirs: [] },
  ],
  files: [{ name: 'stray.md', modified_at: 1000 }],
};

describe('display order', () => {
  test('ranked entries by rank, then the unranked by name', () => {
    const list = [{ name: 'b', order: 0 }, { name: 'z', order: 2 }, { name: 'a' }, { name: 'y', order: 1 }, { name: 'c', order: 0 }];
    assert.deepEqual(sortEntries(list).map((e) => e.name), ['y', 'z', 'a', 'b', 'c']);
    assert.deepEqual(list.map((e) => e.name), ['b', 'z', 'a', 'y', 'c'], 'the list given is left as it was');
    assert.deepEqual(sortEntries(null), []);
  });

  test('a folder\'s folders and documents in one list', () => {
    const web = findDir(ROOT, 'Attacks/Web');
    assert.deepEqual(folderEntries(web).map((e) => `${e.type}:${e.name}`),
      ['file:XSS.md', 'dir:Deep', 'file:SQL.md', 'file:Bypass.md', 'file:CSRF.md']);
    assert.equal(folderEntries(web)[1].node, web.dirs[0]);
  });
});

describe('finding', () => {
  test('findDir walks the path from the root', () => {
    assert.equal(findDir(ROOT, ''), ROOT);
    assert.equal(findDir(ROOT, 'Attacks/Web/Deep').name, 'Deep');
    assert.equal(findDir(ROOT, 'Attacks/Nope'), null);
    assert.equal(findDir(ROOT, 'Attacks/Web/XSS.md'), null, 'a document is no folder');
    assert.equal(findDir(null, 'Attacks'), null);
  });

  test('locateEntry tells the place, the rank and the last ranked place', () => {
    const at = locateEntry(ROOT, { type: 'file', parent: 'Attacks/Web', name: 'SQL.md' });
    assert.deepEqual({ index: at.index, order: at.order, lastRanked: at.lastRanked }, { index: 2, order: 3, lastRanked: 2 });
    assert.equal(at.entries.length, 5);
    const unranked = locateEntry(ROOT, { type: 'file', parent: 'Attacks/Web', name: 'CSRF.md' });
    assert.deepEqual([unranked.index, unranked.order], [4, 0]);
    assert.equal(locateEntry(ROOT, { type: 'dir', parent: 'Attacks/Web', name: 'XSS.md' }), null, 'the type counts');
    assert.equal(locateEntry(ROOT, { type: 'file', parent: 'Attacks/Gone', name: 'XSS.md' }), null);
    assert.equal(locateEntry(null, { type: 'file', parent: 'Attacks', name: 'x' }), null);
  });

  test('folderPaths lists every folder, each before the folders inside it', () => {
    assert.deepEqual(folderPaths(ROOT),
      ['Attacks', 'Attacks/Web', 'Attacks/Web/Deep', 'Attacks/Network', 'Attacks/.hidden', 'Defenses']);
    assert.deepEqual(folderPaths(null), []);
  });
});

describe('recentDocuments', () => {
  test('newest first, ties by name in code-point order, at most count', () => {
    // "Bypass.md" before "CSRF.md" before "aside.md": capitals sort first in code points.
    assert.deepEqual(recentDocuments(ROOT, 4).map((d) => `${d.parent}/${d.name}@${d.modified}`),
      ['Attacks/Web/Bypass.md@500', 'Attacks/Web/CSRF.md@500', 'Attacks/Web/Deep/aside.md@500', 'Defenses/WAF.md@400']);
  });

  test('leaves out documents at the root and in folders named with a dot', () => {
    const names = recentDocuments(ROOT, 100).map((d) => d.name);
    assert.ok(!names.includes('stray.md') && !names.includes('trash.md'), names.join());
    assert.equal(names.length, 7);
    assert.deepEqual(recentDocuments(ROOT, 100).at(-1), { parent: 'Attacks/Network', name: 'ARP.md', modified: 0 });
    assert.deepEqual(recentDocuments(undefined, 8), []);
  });
});
