#!/usr/bin/env bash
# Peak memory of one installer run against archive size: the download streams to disk, so a
# 256 MB archive should cost about what a 16 MB one does.
#   bench/update/download_memory.sh [build dir]
# Serves two archives of random bytes on loopback, runs the installer on each in a process of its
# own (a stand-in ditto refuses them, so the run ends right after the download and the digest
# check) and prints the peak resident memory of both runs and their ratio.
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build/default}"
exe="$build/tests/update/update_apply_child"
[ -x "$exe" ] || { echo "missing $exe: cmake --build $build --target update_apply_child" >&2; exit 1; }
exe=$(realpath "$exe")

work=$(mktemp -d)
server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/bin" "$work/tmp" "$work/Apps/Talvona.app"
head -c $((16 * 1024 * 1024)) /dev/urandom >"$work/www/small.zip"
head -c $((256 * 1024 * 1024)) /dev/urandom >"$work/www/large.zip"
# Reached only after a whole download whose digest matched.
printf '#!/bin/sh\ntouch "%s/unpacked"\nexit 1\n' "$work" >"$work/bin/ditto"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
cp "$work/bin/xdg-open" "$work/bin/open"
chmod +x "$work/bin/"*

port=$((20000 + $$ % 20000))
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$work/www" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.05
done

peak_kb() {
  local digest
  digest=$(sha256sum "$work/www/$1" | cut -d' ' -f1)
  rm -f "$work/unpacked"
  PATH="$work/bin:$PATH" TMPDIR="$work/tmp" /usr/bin/time -f %M -o "$work/time" \
    "$exe" "$work/Apps/Talvona.app" "http://127.0.0.1:$port/$1" "$digest" || true
  [ -e "$work/unpacked" ] || { echo "the download of $1 did not complete" >&2; exit 1; }
  tail -n 1 "$work/time"
}
small=$(peak_kb small.zip)
large=$(peak_kb large.zip)
echo "peak RSS, 16 MB archive:  ${small} KiB"
echo "peak RSS, 256 MB archive: ${large} KiB"
awk -v a="$small" -v b="$large" 'BEGIN { printf "ratio large/small: %.2f (flat memory: about 1)\n", b / a }'
