#!/usr/bin/env bash
# A private PostgreSQL cluster for the tests and benchmarks: its own folder under /tmp, reached only
# through a Unix socket in that folder, no TCP port.
#   pg_cluster.sh start STATE   starts one (stopping what an earlier start left in STATE first) and
#                               writes STATE/url (the connection URL); where PostgreSQL cannot be
#                               found it writes STATE/missing (the reason) instead and succeeds
#   pg_cluster.sh stop STATE    stops the server by its process id and removes its folder
# The server refuses to run as root: run as root, it runs as `nobody`.
set -euo pipefail

cmd="${1:?start or stop}"
state="${2:?state folder}"

# The server's process id when it is the postmaster of this folder's cluster (not a process that
# reuses the number).
postmaster_of() {
  local dir="$1" pid
  [ -s "$dir/data/postmaster.pid" ] || return 1
  pid="$(head -n1 "$dir/data/postmaster.pid")"
  [ -r "/proc/$pid/cmdline" ] || return 1
  tr '\0' ' ' < "/proc/$pid/cmdline" | grep -q -- "$dir/data" || return 1
  echo "$pid"
}

# Whether the process runs: a zombie has exited (the postmaster's parent is whoever adopted it,
# which reaps it when it will).
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  [ "$(sed 's/^.*) //' "/proc/$1/stat" | cut -d' ' -f1)" != Z ]
}

stop() {
  [ -s "$state/dir" ] || { rm -f "$state/url" "$state/missing"; return 0; }
  local dir pid
  dir="$(cat "$state/dir")"
  if pid="$(postmaster_of "$dir")"; then
    # Immediate shutdown: the cluster is thrown away, so it need not write a checkpoint first.
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do alive "$pid" || break; sleep 0.1; done
    if alive "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      sleep 0.5
    fi
  fi
  case "$dir" in /tmp/talvona-pg-*) rm -rf "$dir" ;; esac
  rm -f "$state/dir" "$state/url" "$state/missing"
}

find_bin() {
  if [ -n "${TALVONA_PG_BIN:-}" ] && [ -x "$TALVONA_PG_BIN/initdb" ]; then echo "$TALVONA_PG_BIN"; return; fi
  local d
  d="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1 || true)"
  if [ -n "$d" ] && [ -x "$d/initdb" ]; then echo "$d"; return; fi
  if command -v initdb >/dev/null && command -v pg_ctl >/dev/null; then dirname "$(command -v initdb)"; return; fi
  return 1
}

start() {
  mkdir -p "$state"
  stop
  local bin
  if ! bin="$(find_bin)"; then
    echo "PostgreSQL not found (no initdb in /usr/lib/postgresql/*/bin or on PATH; scripts/deps installs it)" \
      | tee "$state/missing"
    return 0
  fi
  local dir
  dir="$(mktemp -d /tmp/talvona-pg-XXXXXX)"
  echo "$dir" > "$state/dir"
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown nobody: "$dir"
    if command -v setpriv >/dev/null; then
      as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    else
      as=(runuser -u nobody --)
    fi
  fi
  if ! (cd "$dir" && "${as[@]}" "$bin/initdb" -D "$dir/data" -U talvona -A trust -E UTF8 --locale=C --no-sync \
        > "$dir/initdb.log" 2>&1); then
    cat "$dir/initdb.log" >&2
    stop
    return 1
  fi
  # Durability is of no use to a test cluster; the tests' speed is.
  if ! (cd "$dir" && "${as[@]}" "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-k $dir -c listen_addresses= -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c max_connections=200" \
        start > "$dir/pg_ctl.log" 2>&1); then
    cat "$dir/pg_ctl.log" "$dir/server.log" >&2 || true
    stop
    return 1
  fi
  echo "postgresql://talvona@/postgres?host=$dir" > "$state/url"
  echo "PostgreSQL $("$bin/postgres" --version | awk '{print $3}') running in $dir (process $(postmaster_of "$dir"))"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  *) echo "usage: $0 start|stop STATE" >&2; exit 2 ;;
esac
