#!/usr/bin/env bash
# Builds the Debian packages in the build tree with `cpack -G DEB` and inspects them with dpkg-deb:
# the files each one holds, the dependencies (the shared libraries found by dpkg-shlibdeps plus the
# lines of scripts/runtime-packages, and nothing of the other package), no trace of the build
# machine's folders, stripped binaries that still run, the icon sizes, the desktop entry and the
# server's systemd unit and maintainer scripts.
#   deb_packages.sh BUILD-DIR SOURCE-DIR VERSION
set -u
build="$1" src="$2" version="$3"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
fail() { echo "FAILED: $*"; exit 1; }
ok() { echo "ok: $*"; }

(cd "$build" && cpack -G DEB -B "$out") >"$out/cpack.log" 2>&1 || { cat "$out/cpack.log"; fail "cpack -G DEB"; }
app="$out/talvona_${version}_amd64.deb"
server="$out/talvona-server_${version}_amd64.deb"
[ -f "$app" ] && [ -f "$server" ] || { ls "$out"; fail "the two packages are not there"; }
ok "cpack made $(basename "$app") and $(basename "$server")"

field() { dpkg-deb -f "$1" "$2"; }
for deb in "$app" "$server"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$deb: version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = amd64 ] || fail "$deb: architecture"
  [ -n "$(field "$deb" Description)" ] || fail "$deb: no description"
done
[ "$(field "$app" Package)" = talvona ] || fail "app package name"
[ "$(field "$server" Package)" = talvona-server ] || fail "server package name"

# Every line of the shared list is in the matching field, word for word.
while read -r pkg kind rest; do
  case "$pkg" in ''|\#*) continue ;; esac
  deb="$app"; [ "$pkg" = talvona-server ] && deb="$server"
  name=Depends; [ "$kind" = recommends ] && name=Recommends
  field "$deb" "$name" | tr ',' '\n' | sed 's/^ *//' | grep -qxF -- "$rest" || fail "$pkg $name lacks '$rest'"
done <"$src/scripts/runtime-packages"
ok "the lines of scripts/runtime-packages are in the control files"

app_deps=$(field "$app" Depends) server_deps=$(field "$server" Depends)
for lib in libqt6widgets6 libportaudio2 libx11-6 libxi6 libxtst6 libssl3; do
  grep -q "\b$lib\b" <<<"$app_deps" || fail "talvona does not depend on $lib"
done
for lib in libpocketsphinx3 libsqlite3-0 libespeak-ng1 libavcodec59; do
  grep -q "\b$lib\b" <<<"$server_deps" || fail "talvona-server does not depend on $lib"
done
# Minimal: neither package pulls in what only the other one uses, nor build packages.
for lib in libpocketsphinx3 libsqlite3-0 libespeak-ng1 pocketsphinx-en-us; do
  grep -q "\b$lib\b" <<<"$app_deps" && fail "talvona depends on the server's $lib"
done
for lib in libqt6 libportaudio2 libx11 xclip; do
  grep -q "\b$lib" <<<"$server_deps" && fail "talvona-server depends on the desktop's $lib"
done
tr ',|' '\n\n' <<<"$app_deps, $server_deps" | awk '{print $1}' | grep -E -- '-dev$|^(cmake|gcc|g\+\+|build-essential)$' &&
  fail "a build package among the dependencies"
ok "dependencies: the libraries each binary links, and only those"

dpkg-deb -c "$app" | awk '{print $6}' >"$out/app.list"
dpkg-deb -c "$server" | awk '{print $6}' >"$out/server.list"
for f in ./usr/bin/talvona ./usr/share/applications/talvona.desktop ./usr/share/icons/hicolor/scalable/apps/talvona.svg \
  ./usr/share/icons/hicolor/{16x16,24x24,32x32,48x48,64x64,128x128,256x256}/apps/talvona.png; do
  grep -qxF "$f" "$out/app.list" || fail "talvona lacks $f"
done
for f in ./usr/bin/talvona-server ./usr/lib/systemd/system/talvona-server.service ./usr/lib/sysusers.d/talvona-server.conf; do
  grep -qxF "$f" "$out/server.list" || fail "talvona-server lacks $f"
done
grep -q "server" "$out/app.list" && fail "talvona holds server files"
grep -qE "/share/(icons|applications)|/bin/talvona$" "$out/server.list" && fail "talvona-server holds desktop files"
ok "files: program, desktop entry, SVG and PNG icons; server, unit and system user"

mkdir -p "$out/app" "$out/server" "$out/ctl"
dpkg-deb -x "$app" "$out/app" && dpkg-deb -x "$server" "$out/server" && dpkg-deb -e "$server" "$out/ctl" || fail "dpkg-deb -x"
# No trace of the folders the packages were built in: not in a file name, not inside any file.
for dir in "$(cd "$build" && pwd -P)" "$(cd "$src" && pwd -P)"; do
  grep -rlaF -- "$dir" "$out/app" "$out/server" "$out/ctl" && fail "a file names the build machine's $dir"
  grep -qF -- "$dir" "$out/app.list" "$out/server.list" && fail "a file name holds $dir"
done
for exe in "$out/app/usr/bin/talvona" "$out/server/usr/bin/talvona-server"; do
  readelf -d "$exe" | grep -qE 'RPATH|RUNPATH' && fail "$exe has a run path"
  readelf -S "$exe" | grep -q '\.debug_info' && fail "$exe is not stripped"
done
"$out/app/usr/bin/talvona" --help >/dev/null || fail "the packaged talvona does not run"
"$out/server/usr/bin/talvona-server" --help >/dev/null || fail "the packaged talvona-server does not run"
ok "no build paths, no run paths, stripped binaries that run"

for size in 16 24 32 48 64 128 256; do
  png="$out/app/usr/share/icons/hicolor/${size}x${size}/apps/talvona.png"
  got=$(od -An -tx1 -j16 -N8 "$png" | tr -d ' \n')
  want=$(printf '%08x%08x' "$size" "$size")
  [ "$(head -c 8 "$png" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$png is no PNG"
  [ "$got" = "$want" ] || fail "$png is not ${size}x${size} ($got)"
done
ok "PNG icons of the sizes their folders name"

desktop="$out/app/usr/share/applications/talvona.desktop"
grep -qx 'Exec=talvona' "$desktop" && grep -qx 'Icon=talvona' "$desktop" && grep -qx 'Type=Application' "$desktop" ||
  fail "desktop entry: $(cat "$desktop")"
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$desktop" || fail "desktop-file-validate"; fi

unit="$out/server/usr/lib/systemd/system/talvona-server.service"
grep -qx 'User=talvona-server' "$unit" || fail "the unit does not run as talvona-server"
grep -qx 'StateDirectory=talvona-server' "$unit" || fail "the unit has no state folder"
grep -q '^ExecStart=/usr/bin/talvona-server .*--data /var/lib/talvona-server' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "the unit is not installable"
grep -q '^u talvona-server .*/var/lib/talvona-server' "$out/server/usr/lib/sysusers.d/talvona-server.conf" || fail "sysusers line"
for s in postinst prerm postrm; do
  [ -x "$out/ctl/$s" ] || fail "$s missing or not executable"
  sh -n "$out/ctl/$s" || fail "$s: syntax"
done
grep -q 'systemd-sysusers talvona-server.conf' "$out/ctl/postinst" || fail "postinst makes no user"
ok "server: unit as user talvona-server with data in /var/lib/talvona-server, maintainer scripts"
echo "passed"
