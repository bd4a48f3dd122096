#!/usr/bin/env bash
# Installs what the project needs, checks the layout of the C++ and the JavaScript and the
# JavaScript's lint, builds and runs every test: the normal build (which also makes the
# benchmarks, not run: they only have to keep compiling), then the AddressSanitizer+UBSan and
# ThreadSanitizer builds (each making only what its tests run), and runs every fuzz target for a
# short while.
# Exits non-zero when anything fails.
#
#   bash scripts/test.sh            everything, as CI runs it
#   bash scripts/test.sh --quick    builds the default preset and runs its unit tests only
#                                   (ctest -L unit: no server process, display or browser)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)

if [ "${1:-}" = --quick ]; then
  cmake --preset default >/dev/null
  cmake --build --preset default -j "$jobs"
  ctest --preset quick -j "$jobs"
  exit
fi

bash scripts/setup.sh

# The layout and lint checks first: a finding fails at once, before the long builds.
echo "=== C++ layout"
bash scripts/format-cpp.sh
echo "=== JavaScript layout and lint"
bash scripts/lint-js.sh

presets=(default asan tsan)
[ "${OV_TEST_PRESETS:-}" ] && read -r -a presets <<<"$OV_TEST_PRESETS"

for preset in "${presets[@]}"; do
  echo "=== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done

# Then every fuzz target for a short while, so a parser that breaks again shows up at once
# (OV_FUZZ_SECONDS=0 leaves it out).
fuzz_seconds=${OV_FUZZ_SECONDS:-20}
if [ "$fuzz_seconds" != 0 ]; then
  echo "=== fuzz each target for ${fuzz_seconds}s"
  bash scripts/fuzz.sh "$fuzz_seconds"
fi
