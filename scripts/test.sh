#!/usr/bin/env bash
# Installs what the project needs, builds it and runs every test: the normal build, then the
# AddressSanitizer+UBSan and ThreadSanitizer builds. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
presets=(default asan tsan)
[ "${OV_TEST_PRESETS:-}" ] && read -r -a presets <<<"$OV_TEST_PRESETS"

for preset in "${presets[@]}"; do
  echo "=== build and test: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
