#!/usr/bin/env bash
# Status requests per second and the 99th percentile with 64 connections, for talvona-server and,
# side by side in the same run, a minimal Beast server answering a fixed body.
#   bench/server/status_load.sh [build folder] [seconds]
set -euo pipefail
build="${1:-build/default}"
secs="${2:-10}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/server/talvona-server"
minimal="$build/bench/server/server_minimal_baseline"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)" >&2; exit 1; }
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

"$server" --listen 127.0.0.1:0 --port-file "$tmp/port" --data "$tmp/data" --decoders 1 --log "$tmp/server.log" \
  >/dev/null &
pids+=($!)
"$minimal" > "$tmp/minimal.port" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$tmp/port" ] && [ -s "$tmp/minimal.port" ] && break; sleep 0.1; done

load() {  # port → "requests/s p99_ms"
  wrk -t2 -c64 -d"${secs}s" --latency -s "$here/status.lua" "http://127.0.0.1:$1/api_talvona_status.php" > "$tmp/wrk.txt"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' "$tmp/wrk.txt")
  grep -q "Non-2xx" "$tmp/wrk.txt" && echo "warning: non-2xx answers: $(grep Non-2xx "$tmp/wrk.txt")" >&2
  echo "$rps $p99"
}
read -r s_rps s_p99 < <(load "$(cat "$tmp/port")")
read -r m_rps m_p99 < <(load "$(cat "$tmp/minimal.port")")
printf '%-22s %12s %10s\n' "" "requests/s" "p99 ms"
printf '%-22s %12.0f %10.2f\n' "talvona-server" "$s_rps" "$s_p99"
printf '%-22s %12.0f %10.2f\n' "minimal Beast server" "$m_rps" "$m_p99"
awk -v a="$s_rps" -v b="$m_rps" -v c="$s_p99" -v d="$m_p99" \
  'BEGIN { printf "ratio (server/minimal): throughput %.2f, p99 %.2f\n", a / b, c / d }'
