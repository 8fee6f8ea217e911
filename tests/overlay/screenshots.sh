#!/usr/bin/env bash
# Takes the README's pictures of the overlay pill (docs/overlay-*.png) on a private Xvfb display
# with the xcompmgr compositor, so that the pill's rounded ends show what lies behind them.
#   tests/overlay/screenshots.sh [build dir]      (default build/default)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
cmake --build "$build" --target overlay_demo >/dev/null
demo="$build/tests/overlay/overlay_demo"

tmp=$(mktemp -d)
xvfb= comp=
cleanup() {
  [ -n "$comp" ] && kill "$comp" 2>/dev/null || true
  [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(tr -d '[:space:]' <"$tmp/display")" QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$tmp"
xcompmgr 2>/dev/null &
comp=$!
sleep 0.5

"$demo" recording docs/overlay-recording.png
"$demo" transcribing docs/overlay-transcribing.png
"$demo" transcribing docs/overlay-slow.png "Hang on — we’re a bit busy …"
"$demo" error docs/overlay-error.png
echo "docs/overlay-{recording,transcribing,slow,error}.png written"
