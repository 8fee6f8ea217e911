#!/usr/bin/env bash
# Start-up time and idle cost of the running program, on a private X server with a tray host.
#   bench/app/startup_idle.sh [build dir] [idle seconds]
# Prints the time from process start to the tray icon being embedded (the menu is built before the
# main loop maps the icon), then the CPU time used over the idle period with every timer running
# (as a share of one core) and the resident memory at its end. The service origin points at a
# closed loopback port, so no request leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
idle="${2:-60}"
exe="$build/app/talvona"
[ -x "$exe" ] || { echo "missing $exe: cmake --build $build --target talvona" >&2; exit 1; }

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A display that no other server uses.
n=$((300 + $$ % 600))
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
export DISPLAY=":$n"
Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.05; done
trayer --edge top --align right --widthtype request --height 32 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xwininfo -root -tree 2>/dev/null | grep -q '"panel"' && break; sleep 0.05; done
sleep 0.5

# The tray host's panel window holds the embedded icons.
icons() { xwininfo -root -tree 2>/dev/null | awk '/"panel": \("panel" "trayer"\)/{p=1; next} p && /child/{print; exit}'; }
before=$(icons)

export HOME="$work" XDG_STATE_HOME="$work/state" TALVONA_SERVICE_ORIGIN="http://127.0.0.1:9"
t0=$(date +%s.%N)
"$exe" >"$work/out.log" 2>&1 &
pid=$!
pids+=("$pid")
embedded=""
for _ in $(seq 2000); do
  now=$(icons)
  if [ "$now" != "$before" ]; then embedded=$(date +%s.%N); break; fi
  kill -0 "$pid" 2>/dev/null || { echo "the program ended early:" >&2; cat "$work/out.log" >&2; exit 1; }
  sleep 0.005
done
[ -n "$embedded" ] || { echo "the tray icon never showed" >&2; exit 1; }
startup_ms=$(awk -v a="$t0" -v b="$embedded" 'BEGIN{print (b - a) * 1000}')

# Let start-up settle (the first status request, the first timer rounds), then measure.
sleep 2
tck=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu)
s0=$(date +%s.%N)
sleep "$idle"
c1=$(cpu)
s1=$(date +%s.%N)
rss_kb=$(awk '/^VmRSS:/{print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/{print $2}' "/proc/$pid/status")
wall=$(awk -v a="$s0" -v b="$s1" 'BEGIN{print b - a}')
cpu_s=$(awk -v a="$c0" -v b="$c1" -v t="$tck" 'BEGIN{printf "%.2f", (b - a) / t}')
share=$(awk -v c="$cpu_s" -v w="$wall" 'BEGIN{printf "%.3f", 100 * c / w}')

printf 'start-up to tray icon embedded: %.0f ms\n' "$startup_ms"
printf 'idle CPU over %.0f s: %s s = %s%% of one core (target < 1%%)\n' "$wall" "$cpu_s" "$share"
printf 'resident memory: %d KiB now, %d KiB peak\n' "$rss_kb" "$hwm_kb"
