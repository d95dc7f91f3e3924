// Times as the page shows them, written out here: the browser's relative time and
// date formatters cost a first visit tens of milliseconds to start.

const STEPS = [['year', 31536000], ['month', 2592000], ['week', 604800], ['day', 86400], ['hour', 3600], ['minute', 60]];

/** "3 hours ago", "yesterday", "just now", for a time in seconds since the epoch. */
export function ago(seconds, now = Date.now() / 1000) {
  const diff = now - seconds;
  for (const [unit, size] of STEPS) {
    const n = Math.floor(diff / size);
    if (n < 1) continue;
    if (n === 1) return unit === 'day' ? 'yesterday' : `1 ${unit} ago`;
    return `${n} ${unit}s ago`;
  }
  return 'just now';
}

/** "2026-12-30 23:20", a Date in local time. */
export function localTime(date) {
  const two = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${two(date.getHours())}:${two(date.getMinutes())}`;
}
