// The line difference of the editor's conflicts and the versions (js/diff.js): the
// edit script is a true and shortest one, it gives up past its bound, and the view's
// folding of unchanged runs keeps the context it promises.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { diffLines, diffStats, foldUnchanged, lines } from '../../assets/web/v1/js/diff.js';

describe('lines', () => {
  test('a final newline ends the last line rather than adding one', () => {
    const cases = [
      ['', ['']],
      ['a', ['a']],
      ['a\n', ['a']],
      ['a\n\n', ['a', '']],
      ['a\nb', ['a', 'b']],
      ['\n', ['']],
      ['\n\nx', ['', '', 'x']],
    ];
    for (const [text, want] of cases) assert.deepEqual(lines(text), want, JSON.stringify(text));
  });
});

// The length of the longest common subsequence, the slow and sure way.
function lcs(a, b) {
  const row = new Array(b.length + 1).fill(0);
  for (let i = 1; i <= a.length; i++) {
    let diag = 0;
    for (let j = 1; j <= b.length; j++) {
      const up = row[j];
      row[j] = a[i - 1] === b[j - 1] ? diag + 1 : Math.max(row[j], row[j - 1]);
      diag = up;
    }
  }
  return row[b.length];
}

// A small deterministic generator, so a failure names a case that can be run again.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function check(a, b, script, what) {
  assert.deepEqual(script.filter((s) => s.op !== '+').map((s) => s.line), a, `${what}: the old lines`);
  assert.deepEqual(script.filter((s) => s.op !== '-').map((s) => s.line), b, `${what}: the new lines`);
  const edits = script.filter((s) => s.op !== '=').length;
  assert.equal(edits, a.length + b.length - 2 * lcs(a, b), `${what}: not the shortest script`);
}

describe('diffLines', () => {
  test('the edit script gives both texts back and is the shortest', () => {
    const cases = [
      [[], []],
      [[], ['a', 'b']],
      [['a', 'b'], []],
      [['a', 'b', 'c'], ['a', 'b', 'c']],
      [['a', 'b', 'c', 'a', 'b', 'b', 'a'], ['c', 'b', 'a', 'b', 'a', 'c']], // the paper's own example
      [['same', 'same', 'same'], ['same', 'other', 'same']],
    ];
    for (const [a, b] of cases) check(a, b, diffLines(a, b), JSON.stringify([a, b]));
  });

  test('random texts over few lines, where most lines repeat', () => {
    const next = random(20240229);
    const text = () => Array.from({ length: Math.floor(next() * 12) }, () => 'abc'[Math.floor(next() * 3)]);
    for (let n = 0; n < 500; n++) {
      const a = text();
      const b = text();
      check(a, b, diffLines(a, b), `case ${n}: ${JSON.stringify([a, b])}`);
    }
  });

  test('past maxEdits differences it gives up', () => {
    assert.equal(diffLines(['x'], ['y'], 1), null);
    check(['x'], ['y'], diffLines(['x'], ['y'], 2), 'two edits allowed');
    const many = Array.from({ length: 3000 }, (_, i) => `line ${i}`);
    assert.equal(diffLines(many, many.map((l) => `${l}!`)), null, 'the default bound is 2000');
    const changed = [...many];
    changed[1500] = 'another';
    check(many, changed, diffLines(many, changed), 'a long text with one change');
  });
});

describe('diffStats', () => {
  test('counts the lines that went and came', () => {
    assert.deepEqual(diffStats(diffLines(['a', 'b', 'c'], ['a', 'x', 'y', 'c'])), { added: 2, removed: 1 });
    assert.deepEqual(diffStats([]), { added: 0, removed: 0 });
  });
});

describe('foldUnchanged', () => {
  const same = (...names) => names.map((line) => ({ op: '=', line }));
  const shown = (rows) => rows.map((r) => (r.fold !== undefined ? `…${r.fold}` : `${r.op}${r.line}`)).join(' ');

  test('keeps the context around each change and folds the rest', () => {
    const cases = [
      // A run at either end keeps context only on the side of its change.
      [[...same('1', '2', '3', '4', '5'), { op: '-', line: 'x' }, ...same('6', '7', '8', '9', '10')], 1,
        '…4 =5 -x =6 …4'],
      [[{ op: '-', line: 'x' }, ...same('1', '2', '3', '4', '5')], 3, '-x =1 =2 =3 …2'],
      // Between two changes, context on both sides; a run no longer than both and one
      // line stays whole: folding one line would hide nothing.
      [[{ op: '+', line: 'a' }, ...same('1', '2', '3'), { op: '+', line: 'b' }], 1, '+a =1 =2 =3 +b'],
      [[{ op: '+', line: 'a' }, ...same('1', '2', '3', '4'), { op: '+', line: 'b' }], 1, '+a =1 …2 =4 +b'],
      [[{ op: '+', line: 'a' }, ...same('1', '2', '3', '4', '5', '6', '7', '8'), { op: '+', line: 'b' }], 3,
        '+a =1 =2 =3 …2 =6 =7 =8 +b'],
      // Texts that are the same: one fold, unless there is a single line.
      [same('1', '2', '3'), 3, '…3'],
      [same('1'), 3, '=1'],
      [[], 3, ''],
    ];
    for (const [script, context, want] of cases) assert.equal(shown(foldUnchanged(script, context)), want, want);
  });

  test('three lines of context unless told otherwise', () => {
    const script = [...same('1', '2', '3', '4', '5'), { op: '-', line: 'x' }];
    assert.equal(shown(foldUnchanged(script)), '…2 =3 =4 =5 -x');
  });
});
