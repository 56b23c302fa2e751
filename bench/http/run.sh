#!/usr/bin/env bash
# Compares the executable's route table, under the executable's server options, answering its
# JSON 404 with nginx answering the same fixed 404, on loopback under keep-alive load from wrk,
# at 1 and at 64 connections.
#
# Fair by construction: both servers are pinned to the same cores (SERVER_CPUS) and get as many
# threads or processes as there are of them; wrk runs on other cores (WRK_CPUS) and its own CPU
# use is shown, so a load generator at its limit is seen. Each figure is requests per second and
# requests per CPU-second of the server (user + system time of all its threads or processes,
# from /proc), and the rounds alternate between the two servers so drifting machine load falls
# on both alike. The load average is printed with the figures.
# Usage: bench/http/run.sh [release-build-dir]
set -euo pipefail

source "$(dirname "$0")/../common/wrk.sh"
ours_port="${OURS_PORT:-18481}"
nginx_port="${NGINX_PORT:-18482}"
duration="${DURATION:-5}"
rounds="${ROUNDS:-3}"
server_cpus="${SERVER_CPUS:-2,3}"
wrk_cpus="${WRK_CPUS:-4-7}"
ncpu="$(taskset -c "$server_cpus" nproc)"
io_threads="${IO_THREADS:-$ncpu}"
workers="${WORKER_THREADS:-0}"  # 0: the server's default
wrk_threads="${WRK_THREADS:-$(taskset -c "$wrk_cpus" nproc)}"
body='{"error":{"code":"not_found","msg_key":"errors.not_found"}}'

wrk_server "${1:-$root/build/net-rel}" bench/http/brimoth_http_bench_server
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
worker_processes $ncpu;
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

taskset -c "$server_cpus" "$server" "$ours_port" "$io_threads" "$workers" 2>"$tmp/ours.log" &
ours_pid=$!
pids+=("$ours_pid")
taskset -c "$server_cpus" "$nginx_bin" -p "$tmp" -c "$tmp/nginx.conf" 2>"$tmp/nginx.log" &
nginx_pid=$!
pids+=("$nginx_pid")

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

path=/api/v1/unknown  # what wrk loads below
echo "ours:  $(curl -s -i "http://127.0.0.1:$ours_port$path" | tr -d '\r' | head -1) $(curl -s "http://127.0.0.1:$ours_port$path")"
echo "nginx: $(curl -s -i "http://127.0.0.1:$nginx_port$path" | tr -d '\r' | head -1) $(curl -s "http://127.0.0.1:$nginx_port$path")"
echo "servers on cpus $server_cpus ($ncpu; ours $io_threads I/O threads, nginx $ncpu workers)," \
  "wrk on cpus $wrk_cpus ($wrk_threads threads), ${duration}s a run, $rounds rounds"

# User + system clock ticks of a process and all its threads; for nginx, of its workers too.
ticks() {
  local total=0 p
  for p in "$@"; do
    [[ -r /proc/$p/stat ]] || continue
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}
procs() {
  if [[ $1 == nginx ]]; then echo "$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"; else echo "$ours_pid"; fi
}
hz="$(getconf CLK_TCK)"

# One run: "<req/s> <server cpu-s> <wrk cpu share of its threads>".
run() {
  local name="$1" port="$2" conns="$3" threads="$4"
  local ps; ps="$(procs "$name")"
  local before; before="$(ticks $ps)"
  local out
  out="$(taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"$duration"s \
    "http://127.0.0.1:$port$path" 2>&1)" || true
  local after; after="$(ticks $ps)"
  local rps; rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  local cpu; cpu="$(awk -v a="$before" -v b="$after" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')"
  echo "$rps $cpu"
}

# wrk's own CPU share, measured apart on one extra run so its figure does not disturb the others.
wrk_share() {
  local port="$1" conns="$2" threads="$3"
  local TIMEFORMAT='%U %S'
  { time taskset -c "$wrk_cpus" wrk -t"$threads" -c"$conns" -d"$duration"s \
      "http://127.0.0.1:$port$path" >/dev/null 2>&1; } 2>"$tmp/wrk.time" || true
  awk -v d="$duration" -v t="$threads" '{ printf "%.0f%%", 100 * ($1 + $2) / (d * t) }' "$tmp/wrk.time"
}

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
for conns in 1 64; do
  threads=$(( conns < wrk_threads ? conns : wrk_threads ))
  printf '\n%d connection(s), wrk %d thread(s)\n' "$conns" "$threads"
  printf '%-6s %12s %8s %14s\n' server "req/s" "cpu-s" "req/cpu-s"
  : > "$tmp/ratios"
  for r in $(seq 1 "$rounds"); do
    read -r ours_rps ours_cpu <<<"$(run ours "$ours_port" "$conns" "$threads")"
    read -r nginx_rps nginx_cpu <<<"$(run nginx "$nginx_port" "$conns" "$threads")"
    for n in ours nginx; do
      eval "rps=\$${n}_rps cpu=\$${n}_cpu"
      awk -v n="$n" -v r="$rps" -v c="$cpu" -v d="$duration" \
        'BEGIN { printf "%-6s %12.0f %8.2f %14.0f\n", n, r, c, (c > 0 ? r * d / c : 0) }'
    done
    awk -v a="$ours_rps" -v ac="$ours_cpu" -v b="$nginx_rps" -v bc="$nginx_cpu" \
      'BEGIN { printf "%.3f %.3f\n", a / b, (a / ac) / (b / bc) }' >> "$tmp/ratios"
  done
  sort -k2 -n "$tmp/ratios" | awk '{ r[NR] = $1; c[NR] = $2 } END {
    m = int((NR + 1) / 2)
    printf "ratio ours/nginx (median of %d rounds): per CPU-second %.2f [%.2f-%.2f]; per second %.2f\n",
      NR, c[m], c[1], c[NR], r[m] }'
  echo "wrk CPU use against ours: $(wrk_share "$ours_port" "$conns" "$threads")," \
    "against nginx: $(wrk_share "$nginx_port" "$conns" "$threads") of its threads (below 100%: not the limit)"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
