#!/usr/bin/env bash
# Started where there is no display, the program must say so in one line on standard error and end
# with status 1, not crash.
#   no_display.sh PATH-TO-TALVONA
set -u
exe="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
err="$home/stderr"
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$home" XDG_RUNTIME_DIR="$home" timeout 20 "$exe" >/dev/null 2>"$err"
status=$?
lines=$(grep -c . "$err")
echo "status $status, standard error:"
cat "$err"
if [ "$status" -ne 1 ]; then
  echo "FAILED: the status is $status, not 1"
  exit 1
fi
if [ "$lines" -ne 1 ]; then
  echo "FAILED: standard error has $lines lines, not one"
  exit 1
fi
echo "passed"
