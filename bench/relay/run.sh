#!/usr/bin/env bash
# The relay's load figures in one run, each beside the baseline it is judged against: first the
# WebSocket echo baseline (ws_echo), then the relay behind the real server over storage in
# memory (bench_server) driven by our load client (load), all on loopback.
#   bench/relay/run.sh [release-build-dir] [scenario...]
# Scenarios (default all): nodes bulk small latency stalled scale; see load.cpp.
# Environment: ECHO_SECONDS (per echo run, default 2), RUN_SECONDS (per session run, default 3),
# SCALE_SECONDS (default 120), EXECUTOR_THREADS and IO_THREADS of the bench server (default 2
# each), CLIENT_THREADS (default 2), WORKSPACES, NODES, CHAIN (the fleet: default 20 workspaces
# of 100 nodes, chains of 1000 entries).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${1:-$root/build/release}"
shift || true
scenarios=("$@")
bin="$build/bench/relay"
for b in brimoth_relay_ws_echo brimoth_relay_bench_server brimoth_relay_load; do
  [[ -x "$bin/$b" ]] || { echo "build $bin/$b first (Release, -DBRIMOTH_BUILD_BENCH=ON)" >&2; exit 1; }
done

# Every node and browser is a socket at each end: 2,000 nodes and 10,000 sessions need more
# than 13,000 descriptors per process.
want=32768
hard="$(ulimit -Hn)"
if [[ "$hard" != unlimited && "$hard" -lt "$want" ]]; then want="$hard"; fi
ulimit -n "$want"
if [[ "$(ulimit -n)" -lt 13000 ]]; then
  echo "open-file limit $(ulimit -n) is below 13000; raise the hard limit" >&2
  exit 1
fi

fleet=(--workspaces "${WORKSPACES:-20}" --nodes "${NODES:-100}" --chain "${CHAIN:-1000}")

echo "== baseline: WebSocket echo (plain library and net::WebSocket, same server and threads)"
"$bin/brimoth_relay_ws_echo" "${ECHO_SECONDS:-2}"

tmp="$(mktemp -d)"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

echo "== relay: bench server over storage in memory, load client of nodes and browsers"
"$bin/brimoth_relay_bench_server" "${fleet[@]}" --executor-threads "${EXECUTOR_THREADS:-2}" \
  --io-threads "${IO_THREADS:-2}" >"$tmp/server.out" 2>"$tmp/server.err" &
server_pid=$!
# Building the fleet's chains (signing every entry) takes a while.
for _ in $(seq 1 1200); do
  grep -q '^port ' "$tmp/server.out" && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.err" >&2; exit 1; }
  sleep 0.1
done
port="$(awk '/^port /{print $2}' "$tmp/server.out")"
[[ -n "$port" ]] || { echo "the bench server never listened" >&2; exit 1; }

"$bin/brimoth_relay_load" --port "$port" "${fleet[@]}" --threads "${CLIENT_THREADS:-2}" \
  --seconds "${RUN_SECONDS:-3}" --scale-seconds "${SCALE_SECONDS:-120}" "${scenarios[@]}"
