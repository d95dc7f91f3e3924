// What the page marks for a search (js/fold.js): its folding against the table the
// server's FoldText is held to as well (tests/data/folding.json), the terms worth
// marking, and where they occur in a text as written.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fold, termRanges, usableTerms } from '../../assets/web/v1/js/fold.js';

const TABLE = JSON.parse(fs.readFileSync(new URL('../data/folding.json', import.meta.url), 'utf8'));

describe('fold', () => {
  test('folds every case of the table as the server does', () => {
    assert.ok(TABLE.cases.length > 0);
    const wrong = [];
    for (const c of TABLE.cases) {
      const got = fold(c.input);
      if (got !== (c.page ?? c.folded)) wrong.push(`${JSON.stringify(c.input)}: ${JSON.stringify(got)}`);
      // Folding what is folded changes nothing.
      if (fold(got) !== got) wrong.push(`${JSON.stringify(got)} folded again: ${JSON.stringify(fold(got))}`);
    }
    assert.deepEqual(wrong, []);
  });

  test('a known difference says why', () => {
    for (const c of TABLE.cases.filter((x) => x.page !== undefined)) {
      assert.ok(c.differs && c.page !== c.folded, JSON.stringify(c.input));
    }
  });
});

describe('usableTerms', () => {
  test('folded, once each, longest first; a lone Latin letter is no term, a lone CJK character is', () => {
    assert.deepEqual(usableTerms(['Café', 'cafe', ' CAFÉ ', 'x', '', 'sql injection', '注', 42]),
      ['sql injection', 'cafe', '42', '注']);
    assert.deepEqual(usableTerms(['a', ' ', 'é']), []);
  });
});

describe('termRanges', () => {
  // The text with each range in brackets.
  const marked = (text, terms) => {
    let out = '';
    let pos = 0;
    for (const [start, end] of termRanges(text, usableTerms(terms))) {
      out += `${text.slice(pos, start)}[${text.slice(start, end)}]`;
      pos = end;
    }
    return out + text.slice(pos);
  };

  test('Latin words match from the start of a word, CJK text anywhere', () => {
    const cases = [
      ['Cats concat cat-like CAT', ['cat'], '[Cat]s concat [cat]-like [CAT]'],
      ['xsql sql2 Sql', ['sql'], 'xsql [sql]2 [Sql]'],
      ['数据库注入攻击', ['注入'], '数据库[注入]攻击'],
      ['データベース', ['ベース'], 'データ[ベース]'],
      ['보안 취약점', ['취약'], '보안 [취약]점'],
    ];
    for (const [text, terms, want] of cases) assert.equal(marked(text, terms), want, want);
  });

  test('ranges cover the characters as written', () => {
    const cases = [
      ['Crème brûlée', ['creme', 'brulee'], '[Crème] [brûlée]'],
      ['Cafe\u0301!', ['café'], '[Cafe\u0301]!'],
      ['Die Straße, die STRASSE', ['strasse'], 'Die [Straße], die [STRASSE]'],
      ['ΟΔΟΣ and οδός', ['οδος'], '[ΟΔΟΣ] and [οδός]'],
      ['a ﬁle', ['file'], 'a [ﬁle]'],
      ['🔥🔥 fire', ['fire'], '🔥🔥 [fire]'],
    ];
    for (const [text, terms, want] of cases) assert.equal(marked(text, terms), want, want);
  });

  test('a syllable matches whole syllables only', () => {
    // 하 is the start of 한 once both are taken apart into letters.
    assert.equal(marked('한국 하나', ['하']), '한국 [하]나');
  });

  test('overlapping and touching occurrences make one range', () => {
    assert.equal(marked('数据库', ['数据', '据库']), '[数据库]');
    assert.equal(marked('数据库', ['数据', '库']), '[数据库]');
    assert.equal(marked('sql injection', ['sql injection', 'injection']), '[sql injection]');
    assert.deepEqual(termRanges('nothing here', usableTerms(['absent'])), []);
  });
});
