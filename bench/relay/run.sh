#!/usr/bin/env bash
# The relay's load figures in one run, each beside the baseline it is judged against: first the
# WebSocket echo baseline (ws_echo), then session opens against a bench server over PostgreSQL
# (BRIMOTH_BENCH_DATABASE_URL or BRIMOTH_TEST_DATABASE_URL, else a throwaway cluster of
# scripts/pg-cluster.sh), then the relay behind the real server over storage in memory
# (bench_server) driven by our load client (load), whose per-frame figures close the run beside
# their targets, all on loopback. Every server (echo or relay) runs on SERVER_CPUS, every client
# on CLIENT_CPUS, so the two never share a core; the load average is printed before and after.
#   bench/relay/run.sh [release-build-dir] [scenario...]
# Scenarios (default all): nodes bulk small latency stalled scale pg; see load.cpp.
# Environment: ECHO_SECONDS (per echo run, default 2), RUN_SECONDS (per session run, default 2),
# ROUNDS (rounds of each comparison: the fleet's bursts, each between two takes of its replay
# baseline, and the session drives of the relay and of its echo baseline, in turn; each figure
# is the median of its rounds, shown with their spread; default 3),
# SCALE_SECONDS (default 60), EXECUTOR_THREADS and IO_THREADS of the bench server (default 2
# each), CLIENT_THREADS (the load client's event loops, one thread each; default 4),
# SERVER_CPUS and CLIENT_CPUS (taskset lists, default 2-3 and 4-7), WORKSPACES, NODES, CHAIN
# (the fleet: default 20 workspaces of 100 nodes, chains of 1000 entries).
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

server_cpus="${SERVER_CPUS:-2-3}"
client_cpus="${CLIENT_CPUS:-4-7}"
for cpus in "$server_cpus" "$client_cpus"; do
  taskset -c "$cpus" true || { echo "cannot run on CPUs $cpus" >&2; exit 1; }
done
loadavg() { cut -d' ' -f1-3 /proc/loadavg; }

fleet=(--workspaces "${WORKSPACES:-20}" --nodes "${NODES:-100}" --chain "${CHAIN:-1000}")
# Session opens over PostgreSQL: a small fleet is enough.
pg_fleet=(--workspaces 1 --nodes 50 --chain 100)

# "pg" runs against a second bench server, over PostgreSQL; everything else over memory.
memory=()
with_pg=0
with_memory=1
if [[ ${#scenarios[@]} -eq 0 ]]; then
  with_pg=1
else
  for s in "${scenarios[@]}"; do
    if [[ "$s" == pg ]]; then with_pg=1; else memory+=("$s"); fi
  done
  [[ ${#memory[@]} -gt 0 ]] || with_memory=0
fi

tmp="$(mktemp -d)"
server_pid=""
cluster=0
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [[ "$cluster" == 1 ]]; then pg_cluster_stop; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# start_server ARGS...: the bench server in the background; sets server_pid and port.
start_server() {
  # Emptied here, not by the redirection below, which the child may not have made yet when the
  # wait for the port starts: an earlier server's port would be taken for this one's.
  : >"$tmp/server.out"
  : >"$tmp/server.err"
  taskset -c "$server_cpus" "$bin/brimoth_relay_bench_server" "$@" \
    --executor-threads "${EXECUTOR_THREADS:-2}" --io-threads "${IO_THREADS:-2}" \
    >"$tmp/server.out" 2>"$tmp/server.err" &
  server_pid=$!
  # Building the fleet's chains (signing every entry) takes a while.
  for _ in $(seq 1 1200); do
    grep -q '^port ' "$tmp/server.out" && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.err" >&2; exit 1; }
    sleep 0.1
  done
  port="$(awk '/^port /{print $2}' "$tmp/server.out")"
  [[ -n "$port" ]] || { echo "the bench server never listened" >&2; exit 1; }
}

# stop_server: ends the bench server; one that had already failed (a crash, a sanitizer's
# report) fails the run and shows the end of what it wrote.
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  local rc=0
  wait "$server_pid" 2>/dev/null || rc=$?
  server_pid=""
  if [[ "$rc" != 0 ]]; then
    echo "the bench server ended with status $rc:" >&2
    tail -n 40 "$tmp/server.err" >&2
    status=1
  fi
}

load() {
  taskset -c "$client_cpus" "$bin/brimoth_relay_load" --port "$port" \
    --threads "${CLIENT_THREADS:-4}" --seconds "${RUN_SECONDS:-2}" --rounds "${ROUNDS:-3}" \
    --scale-seconds "${SCALE_SECONDS:-60}" "$@"
}

status=0
echo "== servers on CPUs $server_cpus, clients on CPUs $client_cpus; load average $(loadavg)"
if [[ "$with_memory" == 1 ]]; then
  echo "== baseline: WebSocket echo (plain library and net::WebSocket, same server and threads)"
  taskset -c "$client_cpus" "$bin/brimoth_relay_ws_echo" "${ECHO_SECONDS:-2}" \
    --server-cpus "$server_cpus" || status=1
fi

if [[ "$with_pg" == 1 ]]; then
  echo "== relay over PostgreSQL: session opens"
  url="${BRIMOTH_BENCH_DATABASE_URL:-${BRIMOTH_TEST_DATABASE_URL:-}}"
  if [[ -z "$url" ]]; then
    source "$root/scripts/pg-cluster.sh"
    pg_cluster_start
    cluster=1
    url="$PG_URL"
  fi
  start_server "${pg_fleet[@]}" --database "$url"
  load "${pg_fleet[@]}" pg || status=1
  stop_server
  # A cluster of our own stops before the figures over memory are taken.
  if [[ "$cluster" == 1 ]]; then pg_cluster_stop; cluster=0; fi
fi

# Last, so that its closing figures, the relay's per-frame path beside its targets, end the run.
if [[ "$with_memory" == 1 ]]; then
  echo "== relay: bench server over storage in memory, load client of nodes and browsers"
  start_server "${fleet[@]}"
  load "${fleet[@]}" "${memory[@]}" || status=1
  stop_server
fi
echo "== load average at the end $(loadavg) (1, 5, 15 min); exit status $status"
exit "$status"
