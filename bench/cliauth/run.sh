#!/usr/bin/env bash
# Bearer reads of GET /api/v1/workspaces/{ws}/nodes (100 nodes) under 64 keep-alive connections,
# every request with another token, against the same run's storage floor (five empty
# transactions per request) and the anonymous version answer. Needs a PostgreSQL server in
# BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL (scripts/bench starts one). The server
# runs on SERVER_CPUS and wrk on WRK_CPUS (cores 0 and 1 are left alone).
# Usage: bench/cliauth/run.sh [release-build-dir]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common/wrk.sh"
port="${CLI_PORT:-18491}"
duration="${DURATION:-10s}"
ntokens="${TOKENS:-6000}"
server_cpus="${SERVER_CPUS:-2,3}"
wrk_cpus="${WRK_CPUS:-4-7}"
url="${BRIMOTH_BENCH_DATABASE_URL:-${BRIMOTH_TEST_DATABASE_URL:-}}"
[[ -n "$url" ]] || { echo "set BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL" >&2; exit 2; }

wrk_server "${1:-$root/build/bench}" bench/cliauth/brimoth_cliauth_bench_server

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

taskset -c "$server_cpus" "$server" "$port" "$url" brimoth_cli_bench "$ntokens" "$tmp/tokens" 2>"$tmp/server.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/version" && break
  sleep 0.05
done
export TOKENS_FILE="$tmp/tokens"
first="$(head -1 "$tmp/tokens")"
code="$(curl -s -o "$tmp/one" -w '%{http_code}' -H "Authorization: Bearer $first" \
  "http://127.0.0.1:$port/api/v1/workspaces/w_bench/nodes")"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "one read: $code, $(wc -c <"$tmp/one") bytes, $(grep -o '"node_id"' "$tmp/one" | wc -l) nodes"

# User + system clock ticks of the server, all its threads.
ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat"; }
hz="$(getconf CLK_TCK)"

# run NAME PATH [script]: with the script every request carries another token. Besides the
# rate: requests per CPU-second of the server (the database's own CPU is not counted).
run() {
  local name="$1" path="$2"
  local out rps p99 bad before after
  local script=()
  [[ $# -gt 2 ]] && script=(-s "$3")
  before="$(ticks)"
  out="$(taskset -c "$wrk_cpus" wrk -t4 -c64 -d"$duration" --latency "${script[@]}" "http://127.0.0.1:$port$path")"
  after="$(ticks)"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  local reqs; reqs="$(awk '/requests in/ {print $1}' <<<"$out")"
  local per_cpu; per_cpu="$(awk -v n="$reqs" -v t="$((after - before))" -v hz="$hz" \
    'BEGIN { printf "%.0f", (t > 0 ? n * hz / t : 0) }')"
  printf '%-8s req/s %-10s req/cpu-s %-8s p99 %-8s non-2xx %s\n' "$name" "$rps" "$per_cpu" "$p99" \
    "${bad:-0}"
  echo "$rps" >"$tmp/$name.rps"
  echo "$per_cpu" >"$tmp/$name.cpu"
}
run version /api/v1/version
run tx5 /bench/tx5
run nodes /api/v1/workspaces/w_bench/nodes "$here/tokens.lua"
awk -v n="$(cat "$tmp/nodes.rps")" -v t="$(cat "$tmp/tx5.rps")" -v v="$(cat "$tmp/version.rps")" \
  -v nc="$(cat "$tmp/nodes.cpu")" -v tc="$(cat "$tmp/tx5.cpu")" \
  'BEGIN { printf "nodes/tx5: %.2f per second, %.2f per CPU-second  nodes/version: %.2f" \
    "  (target: nodes >= 2000 req/s)\n", n / t, (tc > 0 ? nc / tc : 0), n / v }'
