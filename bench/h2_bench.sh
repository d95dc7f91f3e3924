#!/usr/bin/env bash
# HTTP/2 over TLS side by side with nginx, h2load on loopback; prints figures and the
# ratio, asserts nothing.
#
#   bench/h2_bench.sh [BUILD_DIR]
#
# The same 20 KB document: nginx (http2, TLS, access_log off) serves it with GET
# /doc.html, the server with POST /v1/files/html (its request log to /dev/null). Both
# get the same certificate and the same load: h2load -t2 -c64 -m10 for
# BENCH_SECONDS (default 10) after a 2 s warm-up, three interleaved rounds.
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
binary="$root/$build/marrow-kb"
duration=${BENCH_SECONDS:-10}
[ -x "$binary" ] || { echo "no server binary at $binary"; exit 1; }
command -v h2load >/dev/null || { echo "h2load missing (Debian nghttp2-client)"; exit 1; }
nginx -V 2>&1 | grep -q -- --with-http_v2_module || { echo "nginx lacks http_v2_module"; exit 1; }

work=$(mktemp -d)
# nginx workers run as another user when started by root: they must reach the files.
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  local p
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % 20000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return; fi
  done
  echo "no free port" >&2; exit 1
}

wait_port() {
  for _ in $(seq 1 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.01
  done
  echo "port $1 did not open" >&2; exit 1
}

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
  -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

mkdir -p "$work/www" "$work/server/static/Attacks" "$work/nginx/logs"
awk 'BEGIN { for (i = 0; i < 400; i++) printf "<p id=\"p%03d\">Lorem ipsum dolor sit amet, consectetur.</p>\n", i }' |
  head -c 20480 > "$work/www/doc.html"
cp "$work/www/doc.html" "$work/server/static/Attacks/bench.md.html"
printf '%s' '{"full_path":"Attacks","file_name":"bench.md"}' > "$work/body.json"

nginx_port=$(free_port)
cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $work/cert.pem;
    ssl_certificate_key $work/key.pem;
    # nginx ends a connection after 1000 requests by default, and h2load does not
    # reconnect: without this the yardstick measures clients that stopped.
    keepalive_requests 100000000;
    location = /doc.html { root $work/www; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
wait_port "$nginx_port"

server_port=$(free_port)
export JWT_SALT=$(openssl rand -hex 32) ADMIN_PASSWORD=$(openssl rand -hex 12)
(cd "$work/server" && exec "$binary" --port "$server_port" --ssl_cert "$work/cert.pem" \
  --ssl_key "$work/key.pem" >/dev/null 2>"$work/server.err") &
pids+=($!)
wait_port "$server_port"

# Requests/s of one h2load run: rps URL [h2load options...]. A run with answers other
# than 2xx, or failed requests, is reported on standard error.
rps() {
  local url=$1 out
  shift
  out=$(h2load -t2 -c64 -m10 --warm-up-time=2 -D "$duration" "$@" "$url")
  echo "$out" | awk '/^status codes:/ && ($5 != 0 || $7 != 0 || $9 != 0) {bad = 1}
    /^requests:/ && ($10 != 0 || $12 != 0) {bad = 1}
    END {exit bad}' || echo "$url: not every request succeeded:
$(echo "$out" | grep -E '^(requests|status codes):')" >&2
  echo "$out" | awk '/^finished in/ {gsub(",", "", $4); print $4}'
}

echo "20 KB document over HTTP/2 + TLS: nginx GET /doc.html vs POST /v1/files/html"
echo "h2load -t2 -c64 -m10 -D${duration}, requests/s"
printf '%-6s %12s %12s %8s\n' round nginx marrow-kb ratio
sum_n=0
sum_s=0
for round in 1 2 3; do
  n=$(rps "https://127.0.0.1:$nginx_port/doc.html")
  s=$(rps "https://127.0.0.1:$server_port/v1/files/html" -d "$work/body.json" \
    -H 'Content-Type: application/json')
  printf '%-6s %12s %12s %8s\n' "$round" "$n" "$s" "$(awk -v a="$s" -v b="$n" 'BEGIN {printf "%.2f", a/b}')"
  sum_n=$(awk -v a="$sum_n" -v b="$n" 'BEGIN {print a+b}')
  sum_s=$(awk -v a="$sum_s" -v b="$s" 'BEGIN {print a+b}')
done
printf '%-6s %12.0f %12.0f %8s  (target >= 0.80)\n' mean "$(awk -v a="$sum_n" 'BEGIN {print a/3}')" \
  "$(awk -v a="$sum_s" 'BEGIN {print a/3}')" "$(awk -v a="$sum_s" -v b="$sum_n" 'BEGIN {printf "%.2f", a/b}')"
