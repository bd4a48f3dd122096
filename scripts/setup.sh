#!/usr/bin/env bash
# Installs every Debian package the project needs to build and test. Idempotent and
# non-interactive; run as root (or through sudo) on a fresh machine.
set -euo pipefail

packages=(
  # toolchain; clang 16 and its runtime (libFuzzer) for the fuzz preset (clang 14 lacks what
  # libstdc++ 12 needs for std::source_location)
  g++ cmake ninja-build pkg-config clang-format clang-16 libclang-rt-16-dev
  # tests and benchmarks (python3: the stand-in server of bench/afk_watcher_load.sh)
  libgtest-dev libgmock-dev libbenchmark-dev python3
  # core: JSON, TOML, logging
  nlohmann-json3-dev libtoml11-dev libspdlog-dev libfmt-dev
  # client, queue, transforms
  libcurl4-openssl-dev libsqlite3-dev libpcre2-dev libcli11-dev
  # local server (Boost.Beast) and test fakes (cpp-httplib)
  libboost-dev libcpp-httplib-dev libssl-dev zlib1g-dev libbrotli-dev
  # the local server's allocator (many small objects per query)
  libjemalloc-dev
  # watchers on X11, and the X server, window manager and tools their tests drive
  libx11-dev libxi-dev libxtst-dev xvfb openbox xdotool x11-utils xterm wmctrl
  # watchers on Wayland: the client library, protocol XML and scanner, sd-bus for GNOME's
  # D-Bus services; the headless sway, terminal, virtual keyboard and probe their tests drive
  libwayland-dev libwayland-bin wayland-protocols plasma-wayland-protocols libsystemd-dev
  sway foot wtype wayland-utils
  # KWin, mutter and GNOME Shell run headless in the tests of the KDE and GNOME sources; zenity
  # opens GTK windows there; python3-gi plays the GNOME Shell extension's side of the session
  # bus under bare mutter and sends input through mutter's RemoteDesktop interface
  kwin-wayland mutter gnome-shell zenity python3-gi
  # ov-qt, and the tray its tests need; dbus for the private session bus (dbus-run-session)
  # of the test that runs ov-qt on a bus
  qt6-base-dev trayer imagemagick fonts-dejavu-core xdg-utils dbus
  # the end-to-end test asks the server over HTTP
  curl
  # the dashboard's browser tests: headless Chromium driven by Selenium; the API description's
  # test checks its schemas and examples with jsonschema
  chromium chromium-driver python3-selenium python3-jsonschema
  # ... and in headless Firefox, over the WebDriver BiDi protocol it speaks itself
  firefox-esr python3-websockets
  # the sync test shares two servers' data through two Syncthing instances on loopback
  syncthing
  # ov-cli tests resolve periods in named time zones (Europe/Berlin, America/New_York)
  tzdata
  # the cross compiler that checks the Win32 files against the real Win32 headers
  g++-mingw-w64-x86-64-posix
  # the JavaScript formatter and linter (scripts/lint-js.sh) run on Node.js; eslint 9 and
  # prettier 3 also run on Debian 12's Node 18
  nodejs
  # the Debian package: dpkg-shlibdeps and dpkg-buildflags, lintian, the icon's PNG sizes
  # (rsvg-convert), systemd-analyze for the user units
  dpkg-dev lintian librsvg2-bin systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# npm: Debian packs it apart from nodejs; a nodejs built elsewhere carries its own npm, and
# Debian's npm package would not install beside it.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
