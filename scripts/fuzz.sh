#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz target, or the ones
# named, for SECONDS each (default 60). New inputs go to build-fuzz/fuzz-work/<target>/, not into
# the committed seeds; a crash, leak or hang is kept in build-fuzz/fuzz-artifacts/<target>/ and
# makes the script fail.
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]      e.g. bash scripts/fuzz.sh 20 query
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
all=(event_json iso8601 settings_toml query classify server_request queue_store sync_files)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake --preset fuzz "${launcher[@]}" >/dev/null
cmake --build build-fuzz -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

failed=()
for t in "${targets[@]}"; do
  work=build-fuzz/fuzz-work/$t
  artifacts=build-fuzz/fuzz-artifacts/$t
  mkdir -p "$work" "$artifacts"
  dict=()
  [ -f "fuzz/corpus/$t.dict" ] && dict=(-dict="fuzz/corpus/$t.dict")
  echo "=== fuzz $t for ${seconds}s"
  # -timeout: one input taking longer is a hang; the query and server targets stop their own
  # work after 0.5 s.
  if "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
      "$work" "fuzz/corpus/$t" >"$work.log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "$work.log" | tail -n 1 || true
  else
    failed+=("$t")
    tail -n 40 "$work.log"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in build-fuzz/fuzz-artifacts/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
