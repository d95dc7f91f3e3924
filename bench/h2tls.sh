#!/usr/bin/env bash
# HTTP/2 over TLS against a private nginx (http2, the same certificate, the same files),
# side by side, three interleaved rounds each, with h2load:
#   - a 20 KB document (nginx GET /doc.html, the server POST /v1/files/html) at
#     -t2 -c64 -m10 and at -t2 -c16 -m10;
#   - OPTIONS (nginx "return 204", the server's whole middleware chain) at -t2 -c64 -m10;
#   - a 1 MB document at -t2 -c8 -m4, in MB/s.
# Beside requests/s, each side's CPU per request: the user and system time of all its
# processes over the run, divided by the requests done, since h2load shares the cores.
# Both servers and h2load run on the same two cores (taskset), as on a 2-core machine.
# Prints figures; asserts nothing.
#
#   h2tls.sh BINARY WORKDIR [SECONDS]
set -euo pipefail

binary=$1
work=$2
duration=${3:-10}
mkdir -p "$work"
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

pin=()
if [ "$(nproc)" -ge 2 ] && command -v taskset >/dev/null; then pin=(taskset -c 0,1); fi

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2
  exit 1
}
wait_port() {
  for _ in $(seq 1 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "port $1 did not open" >&2
  exit 1
}

mkdir -p "$work/tls" "$work/www" "$work/server/static/Attacks" "$work/nginx/logs"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/tls/key.pem" -out "$work/tls/cert.pem" 2>/dev/null
awk 'BEGIN { for (i = 0; i < 400; i++) printf "<p id=\"p%03d\">Lorem ipsum dolor sit amet, consectetur.</p>\n", i }' |
  head -c 20480 >"$work/www/doc.html"
awk 'BEGIN { for (i = 0; i < 20000; i++) printf "<p id=\"p%05d\">Lorem ipsum dolor sit amet, consectetur.</p>\n", i }' \
  >"$work/www/big.html"
truncate -s 1048576 "$work/www/big.html"
cp "$work/www/doc.html" "$work/server/static/Attacks/bench.md.html"
cp "$work/www/big.html" "$work/server/static/Attacks/big.md.html"
echo '{"full_path":"Attacks","file_name":"bench.md"}' >"$work/doc.json"
echo '{"full_path":"Attacks","file_name":"big.md"}' >"$work/big.json"

nginx_port=$(free_port)
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/tls/cert.pem;
    ssl_certificate_key $work/tls/key.pem;
    location = /doc.html { root $work/www; }
    location = /big.html { root $work/www; }
    location / { return 204; }
  }
}
CONF
"${pin[@]}" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
pids+=("$nginx_pid")
server_port=$(free_port)
export JWT_SALT=${JWT_SALT:-$(openssl rand -hex 32)} ADMIN_PASSWORD=${ADMIN_PASSWORD:-$(openssl rand -hex 12)}
(cd "$work/server" && exec "${pin[@]}" "$binary" --port "$server_port" \
  --ssl_cert "$work/tls/cert.pem" --ssl_key "$work/tls/key.pem" >/dev/null 2>"$work/server.err") &
server_pid=$!
pids+=("$server_pid")
wait_port "$nginx_port"
wait_port "$server_port"
if [ "$(curl -sk --http2 -o /dev/null -w '%{http_version}' "https://127.0.0.1:$server_port/v1/info")" != 2 ]; then
  echo "HTTP/2 over TLS: the server does not negotiate h2; skipped"
  exit 0
fi

# Clock ticks of user and system time of a process and its children (nginx's workers).
ticks() {
  local total=0 p
  for p in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

# One h2load run: "RPS MBPS CPU_US_PER_REQUEST" (or "errors").
#   run PID URL CLIENTS STREAMS [POST_BODY_FILE] [METHOD]
run() {
  local before after out
  before=$(ticks "$1")
  out=$("${pin[@]}" h2load -t2 -c"$3" -m"$4" -D "$duration" ${6:+-H ":method: $6"} \
    ${5:+-d "$5" -H 'Content-Type: application/json'} "$2" 2>/dev/null)
  after=$(ticks "$1")
  awk -v ticks=$((after - before)) -v hz="$hz" '
    /^finished in/ {rps = $4; mbps = $6; unit = $6; sub(/[0-9.]+/, "", unit)}
    /^finished in/ {mb = $6 + 0; if (unit ~ /^KB/) mb /= 1024; if (unit ~ /^GB/) mb *= 1024; if (unit ~ /^B/) mb /= 1048576}
    /^requests:/ {done = $6}
    /^status codes:/ {bad = $5 + $7 + $9}
    END {
      if (bad > 0 || done == 0) { print "errors"; exit }
      printf "%.0f %.1f %.1f\n", rps, mb, ticks / hz * 1e6 / done
    }' <<<"$out"
}

# Three interleaved rounds, then the means and the ratios.
#   compare TITLE FIELD(1: requests/s, 2: MB/s) CLIENTS STREAMS NGINX_URL SERVER_URL [BODY] [METHOD]
compare() {
  local unit=requests/s
  [ "$2" = 2 ] && unit=MB/s
  echo "$1 ($unit; server CPU per request in µs)"
  printf '%-6s %10s %8s %10s %8s %7s %9s\n' round nginx "µs/req" marrow-kb "µs/req" ratio "cpu ratio"
  local sn=0 ss=0 cn=0 cs=0 n s
  for round in 1 2 3; do
    read -r -a n <<<"$(run "$nginx_pid" "$5" "$3" "$4" "" "${8:-}")"
    read -r -a s <<<"$(run "$server_pid" "$6" "$3" "$4" "${7:-}" "${8:-}")"
    if [ "${n[0]}" = errors ] || [ "${s[0]}" = errors ]; then
      echo "round $round: errors (nginx ${n[0]}, marrow-kb ${s[0]})"
      return
    fi
    local fn=${n[$(($2 - 1))]} fs=${s[$(($2 - 1))]}
    printf '%-6s %10s %8s %10s %8s %7.2f %9.2f\n' "$round" "$fn" "${n[2]}" "$fs" "${s[2]}" \
      "$(awk -v a="$fs" -v b="$fn" 'BEGIN {print a/b}')" \
      "$(awk -v a="${s[2]}" -v b="${n[2]}" 'BEGIN {print a/b}')"
    sn=$(awk -v a="$sn" -v b="$fn" 'BEGIN {print a+b}')
    ss=$(awk -v a="$ss" -v b="$fs" 'BEGIN {print a+b}')
    cn=$(awk -v a="$cn" -v b="${n[2]}" 'BEGIN {print a+b}')
    cs=$(awk -v a="$cs" -v b="${s[2]}" 'BEGIN {print a+b}')
  done
  printf '%-6s %10.0f %8.1f %10.0f %8.1f %7.2f %9.2f  (target >= 0.80%s)\n' mean \
    "$(awk -v a="$sn" 'BEGIN {print a/3}')" "$(awk -v a="$cn" 'BEGIN {print a/3}')" \
    "$(awk -v a="$ss" 'BEGIN {print a/3}')" "$(awk -v a="$cs" 'BEGIN {print a/3}')" \
    "$(awk -v a="$ss" -v b="$sn" 'BEGIN {print a/b}')" "$(awk -v a="$cs" -v b="$cn" 'BEGIN {print a/b}')" \
    "${9:-}"
}

nginx_url=https://127.0.0.1:$nginx_port
server_url=https://127.0.0.1:$server_port
compare "20 KB document over HTTP/2+TLS, h2load -t2 -c64 -m10 -D $duration" 1 64 10 \
  "$nginx_url/doc.html" "$server_url/v1/files/html" "$work/doc.json" "" ", cpu ratio <= 1.25"
echo
compare "20 KB document over HTTP/2+TLS, h2load -t2 -c16 -m10 -D $duration" 1 16 10 \
  "$nginx_url/doc.html" "$server_url/v1/files/html" "$work/doc.json"
echo
compare "OPTIONS over HTTP/2+TLS, h2load -t2 -c64 -m10 -D $duration" 1 64 10 \
  "$nginx_url/v1/info" "$server_url/v1/info" "" OPTIONS
echo
compare "1 MB document over HTTP/2+TLS, h2load -t2 -c8 -m4 -D $duration" 2 8 4 \
  "$nginx_url/big.html" "$server_url/v1/files/html" "$work/big.json"
