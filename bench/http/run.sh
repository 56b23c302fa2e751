#!/usr/bin/env bash
# Compares our server's JSON 404 with nginx answering a fixed 404 body, both on loopback,
# under keep-alive load from wrk. Usage: bench/http/run.sh [release-build-dir]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/net-rel}"
ours_port="${OURS_PORT:-18481}"
nginx_port="${NGINX_PORT:-18482}"
duration="${DURATION:-10s}"
# The server's own defaults unless given (io 2, workers 32): the figure that matters is the one
# of the configuration that runs.
io_threads="${IO_THREADS:-0}"
workers="${WORKER_THREADS:-0}"
nginx_workers="${NGINX_WORKERS:-2}"
body='{"error":{"code":"not_found","msg_key":"errors.not_found"}}'

server="$build/bench/http/brimoth_http_bench_server"
[[ -x "$server" ]] || { echo "build $server first (-DBRIMOTH_BUILD_BENCH=ON, Release)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/logs"
cat > "$tmp/nginx.conf" <<CONF
worker_processes $nginx_workers;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=utf-8";
      return 404 '$body';
    }
  }
}
CONF

"$server" "$ours_port" "$io_threads" "$workers" 2>"$tmp/ours.log" &
pids+=($!)
"$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" 2>"$tmp/nginx.log" &
pids+=($!)

wait_port() {
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.05
  done
  echo "nothing answers on port $1" >&2
  return 1
}
wait_port "$ours_port"
wait_port "$nginx_port"

echo "ours:  $(curl -s -i "http://127.0.0.1:$ours_port/x" | tr -d '\r' | head -1) $(curl -s "http://127.0.0.1:$ours_port/x")"
echo "nginx: $(curl -s -i "http://127.0.0.1:$nginx_port/x" | tr -d '\r' | head -1) $(curl -s "http://127.0.0.1:$nginx_port/x")"

run() {
  local name="$1" port="$2"
  local out
  out="$(wrk -t2 -c64 -d"$duration" --latency "http://127.0.0.1:$port/api/v1/unknown")"
  local rps p99
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  printf '%-6s req/s %-12s p99 %s\n' "$name" "$rps" "$p99"
  echo "$rps" > "$tmp/$name.rps"
}
run ours "$ours_port"
run nginx "$nginx_port"
awk -v a="$(cat "$tmp/ours.rps")" -v b="$(cat "$tmp/nginx.rps")" \
  'BEGIN { printf "ratio ours/nginx: %.2f (target >= 0.50)\n", a / b }'
