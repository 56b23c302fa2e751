#!/usr/bin/env bash
# GET /me with a valid session cookie under wrk (-t2 -c32) against the identity service on a real
# PostgreSQL: once with an empty chain in the account's workspace, once with 10,000 entries. The
# session path does no chain work, so the second rate should stay at the first's.
# Usage: bench/auth/run.sh [release-build-dir]   (needs BRIMOTH_BENCH_DATABASE_URL or
# BRIMOTH_TEST_DATABASE_URL; scripts/bench sets the latter)
set -euo pipefail

source "$(dirname "$0")/../common/wrk.sh"
port="${AUTH_PORT:-18491}"
duration="${DURATION:-10s}"
wrk_server "${1:-$root/build/bench}" bench/auth/brimoth_auth_bench_server

tmp="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

run() {
  local entries="$1"
  "$server" "$port" "$entries" >"$tmp/out" 2>"$tmp/err" &
  pid=$!
  for _ in $(seq 1 600); do
    [[ -s "$tmp/out" ]] && break
    kill -0 "$pid" 2>/dev/null || { cat "$tmp/err" >&2; exit 1; }
    sleep 0.1
  done
  local cookie
  cookie="$(head -1 "$tmp/out")"
  local status
  status="$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: __Host-brimoth_sess=$cookie" \
    "http://127.0.0.1:$port/api/v1/me")"
  [[ "$status" == 200 ]] || { echo "GET /me answered $status" >&2; exit 1; }
  local out rps p99
  out="$(wrk -t2 -c32 -d"$duration" --latency -H "Cookie: __Host-brimoth_sess=$cookie" \
    "http://127.0.0.1:$port/api/v1/me")"
  rps="$(awk '/Requests\/sec/ {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  printf 'entries %-6s req/s %-12s p99 %s\n' "$entries" "$rps" "$p99"
  echo "$rps" >>"$tmp/$entries.rps"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
}
# Alternating rounds, so drift of a shared machine falls on both sides alike.
rounds="${ROUNDS:-2}"
for _ in $(seq 1 "$rounds"); do
  run 0
  run 10000
done
mean() { awk '{ s += $1 } END { print s / NR }' "$1"; }
awk -v a="$(mean "$tmp/10000.rps")" -v b="$(mean "$tmp/0.rps")" \
  'BEGIN { printf "mean req/s: 0 entries %.0f, 10000 entries %.0f; ratio 10000/0: %.2f (target >= 0.95)\n", b, a, a / b }'
