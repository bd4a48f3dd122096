#!/usr/bin/env bash
# Runs the suite on this desktop: ov-qt, which starts the local server and both watchers.
# Builds first when one of the programs is missing. Arguments go to ov-qt (--testing, --no-gui,
# -i, --autostart-modules ...; see `ov-qt --help`).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${OV_BUILD_DIR:-$root/build}
programs=(ov-qt ov-server ov-watcher-afk ov-watcher-window)

missing=()
for p in "${programs[@]}"; do [ -x "$build/bin/$p" ] || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  echo "run: building ${missing[*]}" >&2
  bash "$root/scripts/setup.sh" >&2
  (cd "$root" && cmake --preset default >/dev/null)
  # Only the programs (and what they need), not the tests; a program that this checkout does
  # not have yet is left out, and ov-qt reports it as not found.
  known=$(cmake --build "$build" --target help | sed -n 's/^\(ov-[a-z-]*\): .*/\1/p')
  targets=()
  for p in "${programs[@]}"; do grep -qx "$p" <<<"$known" && targets+=("$p"); done
  cmake --build "$build" -j "$(nproc)" --target "${targets[@]}"
fi

# ov-qt looks for its quit icon in media/ of the working directory, which the build puts
# beside the programs.
cd "$build/bin"
exec ./ov-qt "$@"
