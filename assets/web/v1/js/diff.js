// Line differences between two texts, by Myers' O(ND) difference algorithm ("An O(ND)
// Difference Algorithm and Its Variations", 1986): the shortest edit script, found
// by walking the furthest-reaching path on each diagonal for 0, 1, 2 ... edits. Time
// grows with the size of the texts times the number of lines that differ, so two
// versions of a long document that differ a little compare at once.

/** The lines of a text; a final newline ends the last line rather than adding one. */
export function lines(text) {
  const all = text.split('\n');
  if (all.length > 1 && all[all.length - 1] === '') all.pop();
  return all;
}

/**
 * The edit script from a to b (arrays of lines): [{op: '=' | '-' | '+', line}], in
 * order. Past maxEdits differences it gives up and returns null; the memory it takes
 * grows with the square of the differences, so the bound keeps it small.
 */
export function diffLines(a, b, maxEdits = 2000) {
  const n = a.length;
  const m = b.length;
  const max = Math.min(n + m, maxEdits);
  const offset = max + 1;
  const v = new Int32Array(2 * max + 3);
  // For each number of edits d, the furthest x on diagonals -d-1 ... d+1 before it.
  const trace = [];
  for (let d = 0; d <= max; d++) {
    trace.push(v.slice(offset - d - 1, offset + d + 2));
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[offset + k - 1] < v[offset + k + 1])
        ? v[offset + k + 1] : v[offset + k - 1] + 1;
      let y = x - k;
      while (x < n && y < m && a[x] === b[y]) { x++; y++; }
      v[offset + k] = x;
      if (x >= n && y >= m) return backtrack(trace, a, b, d);
    }
  }
  return null;
}

function backtrack(trace, a, b, d) {
  const script = [];
  let x = a.length;
  let y = b.length;
  for (let step = d; step > 0; step--) {
    const v = trace[step];
    const at = (k) => v[k + step + 1];
    const k = x - y;
    const down = k === -step || (k !== step && at(k - 1) < at(k + 1));
    const prevK = down ? k + 1 : k - 1;
    const prevX = at(prevK);
    const prevY = prevX - prevK;
    while (x > prevX && y > prevY) { x--; y--; script.push({ op: '=', line: a[x] }); }
    if (down) { y--; script.push({ op: '+', line: b[y] }); } else { x--; script.push({ op: '-', line: a[x] }); }
  }
  while (x > 0 && y > 0) { x--; y--; script.push({ op: '=', line: a[x] }); }
  return script.reverse();
}

/** How many lines went and came. */
export function diffStats(script) {
  let added = 0;
  let removed = 0;
  for (const s of script) {
    if (s.op === '+') added++;
    else if (s.op === '-') removed++;
  }
  return { added, removed };
}

/**
 * The edit script as it is shown: every change, with context unchanged lines kept on
 * each side of it (none before the first line or after the last), and a longer
 * unchanged run's middle folded into one {fold: count} row.
 */
export function foldUnchanged(script, context = 3) {
  const rows = [];
  for (let i = 0; i < script.length;) {
    if (script[i].op !== '=') { rows.push(script[i++]); continue; }
    let j = i;
    while (j < script.length && script[j].op === '=') j++;
    const head = i === 0 ? 0 : context;
    const tail = j === script.length ? 0 : context;
    if (j - i > head + tail + 1) {
      rows.push(...script.slice(i, i + head), { fold: j - i - head - tail }, ...script.slice(j - tail, j));
    } else {
      rows.push(...script.slice(i, j));
    }
    i = j;
  }
  return rows;
}
