#!/usr/bin/env bash
# `talvona ptt …` without a running program, and with words it does not know: status 1 with a line
# that says nobody answers, status 2 with the usage; never a desktop of its own.
#   ptt_command.sh PATH-TO-TALVONA
set -u
exe="$1"
run=$(mktemp -d)
trap 'rm -rf "$run"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# case: environment, arguments, expected status, expected text on standard error
check() {
  local want_status="$1" want_err="$2"; shift 2
  local err status
  err=$(env -u DISPLAY -u WAYLAND_DISPLAY "$@" 2>&1 >/dev/null)
  status=$?
  echo "$* -> $status: $err"
  [ "$status" -eq "$want_status" ] || fail "status $status, not $want_status"
  grep -qF -- "$want_err" <<<"$err" || fail "standard error lacks: $want_err"
}

check 1 "Talvona is not running (nothing answers at $run/talvona/control)" \
  XDG_RUNTIME_DIR="$run" timeout 20 "$exe" ptt press
check 1 "Talvona is not running" XDG_RUNTIME_DIR="$run" timeout 20 "$exe" ptt toggle
# Without a runtime folder the program and the command meet in a folder of the user's own in /tmp.
check 1 "nothing answers at /tmp/talvona-$(id -u)/control" env -u XDG_RUNTIME_DIR timeout 20 "$exe" ptt release
check 2 "unknown ptt command 'jump'" XDG_RUNTIME_DIR="$run" timeout 20 "$exe" ptt jump
check 2 "ptt takes one word" XDG_RUNTIME_DIR="$run" timeout 20 "$exe" ptt press release
check 2 "ptt takes one word" XDG_RUNTIME_DIR="$run" timeout 20 "$exe" ptt
check 2 "unknown argument '--bogus'" XDG_RUNTIME_DIR="$run" timeout 20 "$exe" --bogus
# The command makes no folder of its own.
[ ! -e "$run/talvona" ] || fail "the command created $run/talvona"
echo "passed"
