#!/usr/bin/env bash
# `talvona --autostart on|off`: the login entry under XDG_CONFIG_HOME (else ~/.config), naming this
# very executable, written whole and removed again.
#   autostart_command.sh PATH-TO-TALVONA
set -u
exe="$1"
real=$(readlink -f "$exe")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

for where in config-home home; do
  if [ "$where" = config-home ]; then
    cfg="$tmp/cfg"; envs=(HOME="$tmp/nohome" XDG_CONFIG_HOME="$cfg")
  else
    cfg="$tmp/home/.config"; envs=(HOME="$tmp/home"); mkdir -p "$tmp/home"
  fi
  file="$cfg/autostart/talvona.desktop"
  echo "== $where: $file"
  env -u XDG_CONFIG_HOME -u DISPLAY "${envs[@]}" "$exe" --autostart on || fail "--autostart on failed"
  [ -f "$file" ] || fail "no $file"
  cat "$file"
  grep -qx '\[Desktop Entry\]' "$file" || fail "no [Desktop Entry] group"
  grep -qx 'Type=Application' "$file" || fail "no Type=Application"
  grep -qx "Exec=$real" "$file" || fail "Exec does not name $real"
  [ "$(stat -c %a "$file")" = 644 ] || fail "mode $(stat -c %a "$file")"
  ls "$cfg/autostart" | grep -v '^talvona.desktop$' && fail "a temporary file was left behind"
  # Twice on: still one whole entry.
  env -u XDG_CONFIG_HOME -u DISPLAY "${envs[@]}" "$exe" --autostart on >/dev/null || fail "second on failed"
  [ "$(grep -c '^Exec=' "$file")" = 1 ] || fail "the entry was not replaced"
  env -u XDG_CONFIG_HOME -u DISPLAY "${envs[@]}" "$exe" --autostart off || fail "--autostart off failed"
  [ ! -e "$file" ] || fail "$file is still there"
  env -u XDG_CONFIG_HOME -u DISPLAY "${envs[@]}" "$exe" --autostart off >/dev/null || fail "off without an entry failed"
done

"$exe" --autostart maybe 2>/dev/null; [ $? -eq 2 ] || fail "--autostart maybe is not refused with 2"
"$exe" --autostart 2>/dev/null; [ $? -eq 2 ] || fail "--autostart without a word is not refused with 2"
# A folder where the entry should go cannot be written: status 1 and a line.
mkdir -p "$tmp/ro/autostart"; chmod 0500 "$tmp/ro/autostart"
if [ "$(id -u)" -ne 0 ]; then
  err=$(XDG_CONFIG_HOME="$tmp/ro" "$exe" --autostart on 2>&1 >/dev/null); status=$?
  [ $status -eq 1 ] || fail "unwritable folder: status $status"
  grep -q "autostart" <<<"$err" || fail "unwritable folder: no message"
fi
echo "passed"
