#!/usr/bin/env bash
# Runs the suite on this desktop: ov-qt, which starts the local server and both watchers.
# Builds first when one of the programs is missing. Arguments go to ov-qt (--testing, --no-gui,
# -i, --autostart-modules ...; see `ov-qt --help`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OV_BUILD_DIR:-$root/build}
programs=(ov-qt ov-server ov-watcher-afk ov-watcher-window)

# The programs this checkout has (each is declared in its folder's CMakeLists.txt); one that
# has not arrived yet is left out, and ov-qt reports it as not found.
have=()
for p in "${programs[@]}"; do
  grep -q "ov_program($p " "$root/${p//-/_}/CMakeLists.txt" 2>/dev/null && have+=("$p")
done
missing=()
for p in "${have[@]}"; do [ -x "$build/bin/$p" ] || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run: building ${missing[*]}" >&2
  bash "$root/scripts/setup.sh" >&2
  (cd "$root" && cmake --preset default >/dev/null)
  # Only the programs (and what they need), not the tests.
  cmake --build "$build" -j "$(nproc)" --target "${have[@]}"
fi

# ov-qt finds its modules beside itself and its images in the build's share/orvalis/.
exec "$build/bin/ov-qt" "$@"
