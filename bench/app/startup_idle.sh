#!/usr/bin/env bash
# Start-up time and idle cost of the running program, on a private X server with a tray host, beside
# a minimal Qt 6 tray program with a 20 Hz timer (bench/app/idle_baseline.cpp, built here) that runs
# at the same time on the same server.
#   bench/app/startup_idle.sh [build dir] [idle seconds]
# Prints the time from process start to the tray icon being embedded (the menu is built before the
# main loop maps the icon), then for both programs the CPU time used over the idle period (as a share
# of one core) and the resident memory at its end, and the program's ratios to the baseline. The
# service origin points at a closed loopback port, so no request leaves the machine.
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

# The baseline, built with the same compiler and flags class as the program (optimised, no debug).
baseline="$work/idle_baseline"
# shellcheck disable=SC2046
${CXX:-c++} -std=c++20 -O2 -fPIC bench/app/idle_baseline.cpp -o "$baseline" $(pkg-config --cflags --libs Qt6Widgets)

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

# Starts a program and waits until its icon is embedded; sets started_pid and startup_ms.
start_and_wait() {
  local before now t0 embedded=""
  before=$(icons)
  t0=$(date +%s.%N)
  "$@" >"$work/out.$#.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  for _ in $(seq 2000); do
    now=$(icons)
    if [ "$now" != "$before" ]; then embedded=$(date +%s.%N); break; fi
    kill -0 "$started_pid" 2>/dev/null || { echo "$1 ended early:" >&2; cat "$work/out.$#.log" >&2; exit 1; }
    sleep 0.005
  done
  [ -n "$embedded" ] || { echo "the tray icon of $1 never showed" >&2; exit 1; }
  startup_ms=$(awk -v a="$t0" -v b="$embedded" 'BEGIN{print (b - a) * 1000}')
}

export HOME="$work" XDG_STATE_HOME="$work/state" TALVONA_SERVICE_ORIGIN="http://127.0.0.1:9"
start_and_wait "$exe"
pid=$started_pid
app_startup_ms=$startup_ms
start_and_wait "$baseline"
base=$started_pid

# Let start-up settle (the first status request, the first timer rounds), then measure both at once.
sleep 2
tck=$(getconf CLK_TCK)
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS:/{print $2}' "/proc/$1/status"; }
a0=$(ticks "$pid")
b0=$(ticks "$base")
s0=$(date +%s.%N)
sleep "$idle"
a1=$(ticks "$pid")
b1=$(ticks "$base")
s1=$(date +%s.%N)
app_rss=$(rss "$pid")
base_rss=$(rss "$base")
hwm_kb=$(awk '/^VmHWM:/{print $2}' "/proc/$pid/status")
wall=$(awk -v a="$s0" -v b="$s1" 'BEGIN{print b - a}')
share() { awk -v t="$1" -v k="$tck" -v w="$wall" 'BEGIN{printf "%.3f", 100 * t / k / w}'; }
app_ticks=$((a1 - a0))
base_ticks=$((b1 - b0))

printf 'start-up to tray icon embedded: %.0f ms\n' "$app_startup_ms"
printf 'idle CPU over %.0f s: program %d ticks = %s%% of one core, baseline %d ticks = %s%%\n' \
  "$wall" "$app_ticks" "$(share "$app_ticks")" "$base_ticks" "$(share "$base_ticks")"
printf 'resident memory: program %d KiB now (%d KiB peak), baseline %d KiB\n' "$app_rss" "$hwm_kb" "$base_rss"
# A baseline that used no tick at all counts as one, so that the ratio stays finite.
awk -v a="$app_ticks" -v b="$base_ticks" -v ra="$app_rss" -v rb="$base_rss" \
  'BEGIN{printf "ratio to baseline: CPU %.2f, memory %.2f (target <= 1.2 each)\n", a / (b > 0 ? b : 1), ra / rb}'
