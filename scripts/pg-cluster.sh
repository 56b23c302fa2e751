# Sourced by scripts/test and scripts/run-local: a throwaway PostgreSQL 15 cluster in a temporary
# directory, reachable only through a Unix socket there, removed again by pg_cluster_stop.
PG_BIN=/usr/lib/postgresql/15/bin

pg_as_owner() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# pg_cluster_start: sets PG_DIR and PG_URL.
pg_cluster_start() {
  PG_DIR=$(mktemp -d /tmp/brimoth-pg.XXXXXX)
  if [[ $(id -u) -eq 0 ]]; then chown postgres:postgres "$PG_DIR"; fi
  chmod 700 "$PG_DIR"
  pg_as_owner "$PG_BIN/initdb" -D "$PG_DIR/data" -U postgres --auth=trust -E UTF8 \
    --locale=C.UTF-8 >"$PG_DIR/initdb.log" 2>&1 || { cat "$PG_DIR/initdb.log" >&2; return 1; }
  pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -l "$PG_DIR/server.log" -w -t 60 \
    -o "-c listen_addresses='' -c unix_socket_directories='$PG_DIR' -c max_connections=300 -c fsync=off -c full_page_writes=off -c track_commit_timestamp=on" \
    start >/dev/null || { cat "$PG_DIR/server.log" >&2; return 1; }
  chmod 755 "$PG_DIR"
  PG_URL="postgresql:///postgres?host=$PG_DIR&user=postgres"
}

pg_cluster_stop() {
  if [[ -n "${PG_DIR:-}" && -d "$PG_DIR" ]]; then
    pg_as_owner "$PG_BIN/pg_ctl" -D "$PG_DIR/data" -m immediate -w stop >/dev/null 2>&1 || true
    rm -rf "$PG_DIR"
  fi
}
