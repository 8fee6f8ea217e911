#!/usr/bin/env bash
# Status requests per second and the 99th percentile with 64 connections from a thousand devices,
# side by side in one run: one talvona-server on its SQLite file, one on a PostgreSQL database, and
# two on the same PostgreSQL database sharing one port (--reuse-port). The PostgreSQL cluster is a
# private one on a Unix socket (tests/server/pg_cluster.sh), with the durability of a test cluster
# (fsync off): the figures compare the server's paths, not disks.
#   bench/server/database_load.sh [build folder] [seconds]
set -euo pipefail
build="${1:-build/default}"
secs="${2:-10}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/server/talvona-server"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)" >&2; exit 1; }
[ -x "$server" ] || { echo "no $server: build the talvona-server target first" >&2; exit 1; }
tmp="$(mktemp -d)"
pids=()
stop_servers() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() { stop_servers; bash "$here/../../tests/server/pg_cluster.sh" stop "$tmp/pg" >/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

bash "$here/../../tests/server/pg_cluster.sh" start "$tmp/pg" >/dev/null
[ -s "$tmp/pg/url" ] || { echo "no PostgreSQL: $(cat "$tmp/pg/missing")" >&2; exit 1; }
base_url="$(cat "$tmp/pg/url")"

# start NAME PORT [options...]: one server in the background; waits until it listens and sets
# `port` (not in a subshell, so that `pids` keeps the process for stop_servers).
start() {
  local name="$1" listen_port="$2"
  shift 2
  mkdir -p "$tmp/$name"
  "$server" --listen "127.0.0.1:$listen_port" --port-file "$tmp/$name/port" --data "$tmp/$name" --decoders 1 \
    --log "$tmp/$name/server.log" "$@" >/dev/null &
  pids+=($!)
  for _ in $(seq 1 200); do [ -s "$tmp/$name/port" ] && break; sleep 0.05; done
  [ -s "$tmp/$name/port" ] || { echo "$name did not start" >&2; exit 1; }
  port="$(cat "$tmp/$name/port")"
}

load() {  # port → "requests/s p99_ms"
  wrk -t2 -c64 -d"${secs}s" --latency -s "$here/status_devices.lua" "http://127.0.0.1:$1/api_talvona_status.php" \
    > "$tmp/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$tmp/wrk.txt")
  if grep -q "Non-2xx" "$tmp/wrk.txt"; then echo "warning: $(grep Non-2xx "$tmp/wrk.txt")" >&2; fi
  echo "$rps $p99"
}

# A fresh database for each PostgreSQL run, so that the second starts where the first did.
database() {
  psql -q "$base_url" -c "CREATE DATABASE $1" >/dev/null
  echo "${base_url/\/postgres\?//$1?}"
}

start sqlite 0
read -r s_rps s_p99 < <(load "$port")
stop_servers

url="$(database one)"
start pg_one 0 --database "$url"
read -r p1_rps p1_p99 < <(load "$port")
stop_servers

url="$(database two)"
start pg_two_a 0 --database "$url" --reuse-port
start pg_two_b "$port" --database "$url" --reuse-port
read -r p2_rps p2_p99 < <(load "$port")
a=$(grep -c "api_talvona_status.php 200" "$tmp/pg_two_a/server.log" || true)
b=$(grep -c "api_talvona_status.php 200" "$tmp/pg_two_b/server.log" || true)
stop_servers

echo "$(nproc) cores, wrk -t2 -c64 -d${secs}s, 1000 devices"
printf '%-34s %12s %10s %14s %10s\n' "" "requests/s" "p99 ms" "× SQLite rps" "× SQLite p99"
row() { awk -v n="$1" -v r="$2" -v p="$3" -v sr="$s_rps" -v sp="$s_p99" \
  'BEGIN { printf "%-34s %12.0f %10.2f %14.2f %10.2f\n", n, r, p, r / sr, p / sp }'; }
row "one process, SQLite" "$s_rps" "$s_p99"
row "one process, PostgreSQL" "$p1_rps" "$p1_p99"
row "two processes, PostgreSQL, 1 port" "$p2_rps" "$p2_p99"
echo "requests the two processes served: $a and $b"
