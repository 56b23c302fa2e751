#!/usr/bin/env bash
# Bearer reads of GET /api/v1/workspaces/{ws}/nodes (100 nodes) under 64 keep-alive connections,
# every request with another token, against the same run's storage floor (five empty
# transactions per request) and the anonymous version answer. Needs a PostgreSQL server in
# BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL (scripts/bench starts one).
# Usage: bench/cliauth/run.sh [release-build-dir]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/bench}"
port="${CLI_PORT:-18491}"
duration="${DURATION:-10s}"
ntokens="${TOKENS:-6000}"
url="${BRIMOTH_BENCH_DATABASE_URL:-${BRIMOTH_TEST_DATABASE_URL:-}}"
[[ -n "$url" ]] || { echo "set BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL" >&2; exit 2; }

server="$build/bench/cliauth/brimoth_cliauth_bench_server"
[[ -x "$server" ]] || { echo "build $server first (-DBRIMOTH_BUILD_BENCH=ON, Release)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

tmp="$(mktemp -d)"
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

"$server" "$port" "$url" brimoth_cli_bench "$ntokens" "$tmp/tokens" 2>"$tmp/server.log" &
pid=$!
for _ in $(seq 1 200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/version" && break
  sleep 0.05
done
export TOKENS_FILE="$tmp/tokens"
first="$(head -1 "$tmp/tokens")"
code="$(curl -s -o "$tmp/one" -w '%{http_code}' -H "Authorization: Bearer $first" \
  "http://127.0.0.1:$port/api/v1/workspaces/w_bench/nodes")"
echo "one read: $code, $(wc -c <"$tmp/one") bytes, $(grep -o '"node_id"' "$tmp/one" | wc -l) nodes"

# run NAME PATH [script]: with the script every request carries another token.
run() {
  local name="$1" path="$2"
  local out rps p99 bad
  local script=()
  [[ $# -gt 2 ]] && script=(-s "$3")
  out="$(wrk -t4 -c64 -d"$duration" --latency "${script[@]}" "http://127.0.0.1:$port$path")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  bad="$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
  printf '%-8s req/s %-10s p99 %-8s non-2xx %s\n' "$name" "$rps" "$p99" "${bad:-0}"
  echo "$rps" >"$tmp/$name.rps"
}
run version /api/v1/version
run tx5 /bench/tx5
run nodes /api/v1/workspaces/w_bench/nodes "$here/tokens.lua"
awk -v n="$(cat "$tmp/nodes.rps")" -v t="$(cat "$tmp/tx5.rps")" -v v="$(cat "$tmp/version.rps")" \
  'BEGIN { printf "nodes/tx5: %.2f  nodes/version: %.2f  (target: nodes >= 2000 req/s)\n", n / t, n / v }'
