#!/usr/bin/env bash
# talvona-server under a mixed load (status calls, support threads and messages, uploads of one
# second of speech) for a while; prints its resident memory every interval and the growth over the
# second half of the run, which stays near zero when nothing accumulates in memory.
#   bench/server/soak.sh [build folder] [seconds, default 600] [connections, default 16]
set -euo pipefail
build="${1:-build/default}"
secs="${2:-600}"
conns="${3:-16}"
here="$(cd "$(dirname "$0")" && pwd)"
server="$build/server/talvona-server"
command -v wrk >/dev/null || { echo "wrk is missing (scripts/deps installs it)" >&2; exit 1; }
[ -x "$server" ] || { echo "no $server: build it first" >&2; exit 1; }
tmp="$(mktemp -d)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# One second of speech for the uploads.
if command -v flite >/dev/null; then
  flite -voice kal16 -t "one two three four" -o "$tmp/speech.wav"
else
  sox -n -r 16000 -c 1 -b 16 "$tmp/speech.wav" synth 1 sine 440
fi
"$server" --listen 127.0.0.1:0 --port-file "$tmp/port" --data "$tmp/data" --decoders 1 --clean none \
  --quota-minutes 100000 --log "$tmp/server.log" >/dev/null &
server_pid=$!
pids+=("$server_pid")
for _ in $(seq 1 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
port="$(cat "$tmp/port")"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server_pid/status"; }
SOAK_WAV="$tmp/speech.wav" wrk -t2 -c"$conns" -d"${secs}s" --timeout 10s --latency -s "$here/mixed.lua" "http://127.0.0.1:$port" \
  > "$tmp/wrk.txt" &
pids+=($!)
wrk_pid=$!
interval=$(( secs / 10 > 0 ? secs / 10 : 1 ))
printf '%8s %14s\n' "seconds" "resident kB"
samples=()
for i in $(seq 0 10); do
  [ "$i" -eq 0 ] || sleep "$interval"
  kill -0 "$server_pid" 2>/dev/null || { echo "talvona-server ended during the load" >&2; exit 1; }
  r=$(rss)
  samples+=("$r")
  printf '%8d %14d\n' $(( i * interval )) "$r"
done
wait "$wrk_pid" || true
grep -E "^Requests/sec|requests in|Non-2xx|Socket errors" "$tmp/wrk.txt" || true
awk -v a="${samples[5]}" -v b="${samples[10]}" \
  'BEGIN { printf "resident memory, second half: %+d kB (%.3f of the midpoint)\n", b - a, b / a }'
