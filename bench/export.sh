#!/usr/bin/env bash
# The library's export through the real server, on the editor benchmark's library
# (5,000 documents, about 20 MB of Markdown, in WORKDIR/static): GET /v1/admin/export as
# tar and as tar.gz, best of three each, against `tar czf` of the same files in the
# same run, and the server's memory growth while it exports (its resident size, sampled
# every few milliseconds, against before); then that tar.gz imported into an empty
# library by a second server, against the converter's own time on the same sources
# (CONVERT_SUM, bench/convert_sum). Prints figures; asserts nothing.
#
#   export.sh BINARY PORT WORKDIR CONVERT_SUM  (JWT_SALT and ADMIN_PASSWORD in the
#                                               environment)
set -euo pipefail

binary=$1
port=$2
work=$3
convert_sum=$4
cd "$work"

base="http://127.0.0.1:$port"
pid=""
trap '[ -n "$pid" ] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }' EXIT

# Starts the server in folder $1 (its error output in $2), waits for its port and signs
# in: sets pid and token; false when the login is refused.
start_server() {
  (cd "$1" && exec "$binary" --port "$port" >/dev/null 2>"$2") &
  pid=$!
  for _ in $(seq 600); do
    curl -s -o /dev/null "$base/v1/info" && break
    sleep 0.1
  done
  token=$(curl -s -X POST -H 'Content-Type: application/json' \
    -d "{\"type\":\"account\",\"username\":\"admin\",\"password\":\"$ADMIN_PASSWORD\"}" \
    "$base/v1/auth/login/admin" | sed -n 's/.*"token":"\([^"]*\)".*/\1/p')
  [ -n "$token" ]
}

if ! start_server "$work" "$work/export-server.err"; then
  echo "export: the login was refused"
  exit 0
fi
# The search index's pass over the library would share the machine.
for _ in $(seq 1200); do
  curl -s "$base/v1/search?q=x&limit=1" | grep -q '"indexing":false' && break
  sleep 0.1
done

rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }
now() { date +%s.%N; }

# One export: "seconds bytes peak_rss_growth_kb".
export_once() {
  local before peak t0 t1 bytes
  before=$(rss_kb)
  peak=$before
  t0=$(now)
  curl -s -H "Authorization: $token" -o "$work/export.out" "$base/v1/admin/export?format=$1" &
  local curl_pid=$!
  while kill -0 "$curl_pid" 2>/dev/null; do
    local r
    r=$(rss_kb)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.005
  done
  wait "$curl_pid"
  t1=$(now)
  bytes=$(stat -c %s "$work/export.out")
  echo "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}') $bytes $((peak - before))"
}

# The best time of three, with its size and the largest growth seen.
best_of_three() {
  local best="" size=0 growth=0 line t b g
  for _ in 1 2 3; do
    line=$(export_once "$1")
    read -r t b g <<<"$line"
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN {exit !(a < b)}'; then best=$t; fi
    size=$b
    [ "$g" -gt "$growth" ] && growth=$g
  done
  echo "$best $size $growth"
}

read -r tar_s tar_bytes tar_growth <<<"$(best_of_three tar)"
read -r gz_s gz_bytes gz_growth <<<"$(best_of_three tar.gz)"
tar_czf_s=""
for _ in 1 2 3; do
  t0=$(now)
  tar czf - -C static --exclude='*.html' --exclude='.pv' . >/dev/null
  t1=$(now)
  t=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  if [ -z "$tar_czf_s" ] || awk -v a="$t" -v b="$tar_czf_s" 'BEGIN {exit !(a < b)}'; then tar_czf_s=$t; fi
done
mv "$work/export.out" "$work/export.tar.gz"

awk -v s="$tar_s" -v b="$tar_bytes" -v g="$tar_growth" 'BEGIN {
  printf "export as tar, best of 3: %.1f MB in %.3f s, %.0f MB/s (target >= 100 MB/s); server memory growth %.1f MB (target <= 20 MB)\n",
    b / 1e6, s, b / 1e6 / s, g / 1024 }'
awk -v s="$gz_s" -v b="$gz_bytes" -v g="$gz_growth" -v r="$tar_czf_s" 'BEGIN {
  printf "export as tar.gz, best of 3: %.1f MB in %.3f s against tar czf of the same files %.3f s: ratio %.2f (target <= 1.3); server memory growth %.1f MB\n",
    b / 1e6, s, r, s / r, g / 1024 }'

# The tar.gz export into an empty library, by a second server in a folder of its own.
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
empty="$work/imported"
rm -rf "$empty"
mkdir -p "$empty"
if ! start_server "$empty" "$work/import-server.err"; then
  echo "import: the login was refused"
  exit 0
fi
import_s=$(curl -s -o "$work/import.json" -w '%{time_total}' -H "Authorization: $token" \
  -F full_path= -F "file=@$work/export.tar.gz" "$base/v1/admin/import")
added=$(grep -o '"added":\[[^]]*\]' "$work/import.json" | grep -o '\.md"' | wc -l)
read -r convert_s documents _ <<<"$("$convert_sum" "$work/static")"
awk -v s="$import_s" -v c="$convert_s" -v a="$added" -v d="$documents" 'BEGIN {
  printf "import of that tar.gz into an empty library: %d of %d documents in %.2f s, against %.2f s of conversions: ratio %.1f (target <= 1.3)\n",
    a, d, s, c, s / c }'
rm -f "$work/export.tar.gz" "$work/import.json"
