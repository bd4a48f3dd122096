#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks it: its control fields and file list,
# lintian, the systemd units, and the programs run from a folder the package is unpacked into
# (not /usr), against a temporary home.
# Usage: test_package.sh BUILD_DIR CPACK VERSION
set -uo pipefail
build=$1 cpack=$2 version=$3

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
need() { command -v "$1" >/dev/null || { echo "FAIL: $1 is missing (scripts/setup.sh installs it)" >&2; exit 1; }; }
for tool in dpkg-deb lintian python3 curl gzip; do need "$tool"; done

mkdir -p "${OV_TEST_TMP:-/tmp}"
tmp=$(mktemp -d "${OV_TEST_TMP:-/tmp}/package.XXXXXX")
qt_pid=""
cleanup() {
  [ -n "$qt_pid" ] && kill -KILL "$qt_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- the package
if ! "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1; then
  cat "$tmp/cpack.log" >&2
  echo "FAIL: cpack" >&2
  exit 1
fi
deb="$tmp/out/orvalis_${version}_amd64.deb"
[ -f "$deb" ] || { ls "$tmp/out" >&2; echo "FAIL: no $deb" >&2; exit 1; }
echo "package: $(basename "$deb"), $(stat -c %s "$deb") bytes"

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = orvalis ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = amd64 ] || fail "Architecture: $(field Architecture)"
[ "$(field Section)" = utils ] || fail "Section: $(field Section)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"
# Computed by dpkg-shlibdeps from the programs' libraries, with versions.
for lib in 'libc6 (>=' 'libqt6widgets6' 'libsqlite3-0' 'libcurl4'; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib"
done

# --- file list
dpkg-deb -c "$deb" >"$tmp/list"
files=$(awk '{print $6}' "$tmp/list" | sed 's|^\./|/|')
has() { grep -qx "$1" <<<"$files" || fail "missing $1"; }
programs=(ov-server ov-qt ov-cli ov-watcher-afk ov-watcher-window orvalis-schema)
for p in "${programs[@]}"; do
  has "/usr/bin/$p"
  has "/usr/share/man/man1/$p.1.gz"
done
# Every program of /usr/bin has its man page.
for p in $(grep '^/usr/bin/.' <<<"$files"); do
  has "/usr/share/man/man1/$(basename "$p").1.gz"
done
for f in media/logo/logo.png media/logo/black-monochrome-logo.png media/application_exit.png \
  schemas/event.json; do
  has "/usr/share/orvalis/$f"
done
has /usr/share/applications/ov-qt.desktop
# The browser watcher, unpacked for each browser, zipped for Firefox, and its install steps
for f in index.html firefox.xpi chromium/manifest.json chromium/background.js firefox/manifest.json \
  firefox/background.js; do
  has "/usr/share/orvalis/browser/$f"
done
# KWin's grant of its window list, and the GNOME Shell extension of the Wayland window source
has /usr/share/applications/orvalis-watcher-window.desktop
for f in metadata.json extension.js; do has "/usr/share/gnome-shell/extensions/focused-window@orvalis.org/$f"; done
has /usr/share/icons/hicolor/scalable/apps/orvalis.svg
for size in 16 22 24 32 48 64 128 256; do has "/usr/share/icons/hicolor/${size}x${size}/apps/orvalis.png"; done
for unit in ov-server ov-watcher-afk ov-watcher-window; do has "/usr/lib/systemd/user/$unit.service"; done
has /usr/share/doc/orvalis/copyright
has /usr/share/doc/orvalis/changelog.gz
has /usr/share/bash-completion/completions/ov-cli
outside=$(grep -v -e '^/usr/$' -e '^/usr/' -e '^/$' <<<"$files")
[ -z "$outside" ] || fail "files outside /usr: $outside"
awk '$2 != "root/root" {print}' "$tmp/list" | grep . && fail "files not owned by root"

# --- lintian: no errors, and no warning unless it is kept below with its reason. None is kept
# today. Info tags are not shown: the hardening ones (no fortified functions, no BIND_NOW) come
# from this build tree's flags; scripts/package.sh builds with dpkg-buildflags' instead.
kept_warnings=()
lintian --no-cfg --display-level '>=warning' "$deb" >"$tmp/lintian" 2>&1
cat "$tmp/lintian"
while read -r level _ tag _; do
  case "$level" in
    E:) fail "lintian error: $tag" ;;
    W:) [[ " ${kept_warnings[*]} " == *" $tag "* ]] || fail "lintian warning not on the kept list: $tag" ;;
  esac
done <"$tmp/lintian"

# --- unpacked into a folder
root="$tmp/root"
dpkg-deb -x "$deb" "$root"
bin="$root/usr/bin"
for p in "${programs[@]}"; do
  out=$("$bin/$p" --version 2>&1) || fail "$p --version: status $?"
  [ "$out" = "$p $version" ] || fail "$p --version said: $out"
done
"$bin/ov-cli" --help >"$tmp/cli-help" 2>&1 || fail "ov-cli --help: status $?"
grep -q report "$tmp/cli-help" || fail "ov-cli --help lacks report"
# The schema is read from the unpacked share/ folder, found relative to the program.
"$bin/orvalis-schema" >"$tmp/schema" 2>&1 || fail "orvalis-schema: $(cat "$tmp/schema")"
grep -q '"title": "Event"' "$tmp/schema" || fail "orvalis-schema printed: $(head -3 "$tmp/schema")"

# Each man page names every long option of its program's --help.
for p in ov-server ov-qt ov-cli ov-watcher-afk ov-watcher-window; do
  man_text=$(gzip -dc "$root/usr/share/man/man1/$p.1.gz")
  for option in $("$bin/$p" --help 2>&1 | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    [[ "$man_text" == *"${option//-/\\-}"* ]] || fail "$p.1 lacks $option"
  done
done

desktop="$root/usr/share/applications/ov-qt.desktop"
grep -qx 'Exec=/usr/bin/ov-qt' "$desktop" || fail "desktop entry: $(grep ^Exec "$desktop")"
grep -qx 'Icon=orvalis' "$desktop" || fail "desktop entry: $(grep ^Icon "$desktop")"
grep -qx 'ExecStart=/usr/bin/ov-server' "$root/usr/lib/systemd/user/ov-server.service" ||
  fail "ov-server.service: $(grep ^ExecStart "$root/usr/lib/systemd/user/ov-server.service")"

# The units, as they would be with the package installed: their programs are those of the
# unpacked folder, their man pages those of the package.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$tmp/units"
  for unit in ov-server ov-watcher-afk ov-watcher-window; do
    sed "s|=/usr/bin/|=$bin/|" "$root/usr/lib/systemd/user/$unit.service" >"$tmp/units/$unit.service"
  done
  if ! MANPATH="$root/usr/share/man" XDG_RUNTIME_DIR="$tmp" \
    systemd-analyze --user verify "$tmp"/units/*.service >"$tmp/verify" 2>&1; then
    cat "$tmp/verify" >&2
    fail "systemd-analyze verify"
  fi
else
  echo "skipped: systemd-analyze verify (systemd is not installed here)"
fi

# --- the suite from the unpacked folder, with a temporary home
home="$tmp/home"
mkdir -p "$home"
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
  XDG_STATE_HOME="$home/state" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_DIRS="$home/xdg"
export PATH=/usr/bin:/bin
unset OV_QT_PID
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$XDG_CONFIG_HOME/orvalis/ov-server"
printf '[server]\nhost = "127.0.0.1"\nport = %s\n' "$port" >"$XDG_CONFIG_HOME/orvalis/ov-server/ov-server.toml"

"$bin/ov-qt" --no-gui --autostart-modules ov-server >"$tmp/qt.out" 2>"$tmp/qt.err" &
qt_pid=$!
url="http://127.0.0.1:$port"
for _ in $(seq 1 100); do
  curl --silent --fail --max-time 1 "$url/api/0/info" >"$tmp/info" 2>/dev/null && break
  sleep 0.1
done
if grep -q '"version"' "$tmp/info" 2>/dev/null; then
  # The child of ov-qt (from /proc: procps may be missing).
  server_pid=$(for f in /proc/[0-9]*/stat; do
    sed -n "s/^\([0-9]*\) (.*) [A-Za-z] $qt_pid .*/\1/p" "$f" 2>/dev/null
  done | head -1)
  exe=$(readlink "/proc/$server_pid/exe")
  [ "$exe" = "$bin/ov-server" ] || fail "ov-qt started $exe, not the unpacked ov-server"
  page=$(curl --silent --fail --max-time 2 "$url/") || fail "the dashboard page does not load"
  [[ "$page" == *"<html"* ]] || fail "the dashboard page is no HTML page: ${page:0:200}"
else
  cat "$tmp/qt.err" >&2
  fail "the server started by the unpacked ov-qt does not answer on $url"
fi
kill -TERM "$qt_pid"
wait "$qt_pid"
status=$?
qt_pid=""
[ "$status" -eq 0 ] || fail "ov-qt ended with status $status"
curl --silent --max-time 1 "$url/api/0/info" >/dev/null && fail "the server still answers after ov-qt ended"

# Start at login from the terminal.
entry="$XDG_CONFIG_HOME/autostart/ov-qt.desktop"
"$bin/ov-qt" --autostart on >/dev/null || fail "ov-qt --autostart on: status $?"
grep -qx "Exec=$bin/ov-qt" "$entry" || fail "autostart entry: $(cat "$entry" 2>&1)"
"$bin/ov-qt" --autostart off >/dev/null || fail "ov-qt --autostart off: status $?"
[ ! -e "$entry" ] || fail "autostart entry left after off"

echo "contents:"
awk '{print $3, $6}' "$tmp/list"
[ "$failures" -eq 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "package test passed"
