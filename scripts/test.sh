#!/usr/bin/env bash
# Installs what the project needs, checks the JavaScript's layout and lint, builds it and runs
# every test: the normal build, then the AddressSanitizer+UBSan and ThreadSanitizer builds, then a
# short run of every fuzz target. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# The JavaScript's layout and lint first: a finding fails at once, before the long builds.
echo "=== JavaScript format and lint"
bash scripts/lint-js.sh

jobs=$(nproc)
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
