#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, ASan+UBSan) and runs every fuzz target, or the ones
# named, for SECONDS each (default 60). New inputs go to build-fuzz/fuzz-work/<target>/, not into
# the committed seeds; a crash, leak or hang is kept in build-fuzz/fuzz-artifacts/<target>/ and
# makes the script fail. As many targets run at once as there are cores.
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

# One fuzz target keeps one core busy: as many run at once as there are cores, each still for
# the full SECONDS.
fuzz_one() {
  local t=$1 work=build-fuzz/fuzz-work/$1 artifacts=build-fuzz/fuzz-artifacts/$1
  mkdir -p "$work" "$artifacts"
  local dict=()
  [ -f "fuzz/corpus/$t.dict" ] && dict=(-dict="fuzz/corpus/$t.dict")
  # -timeout: one input taking longer is a hang; the query and server targets stop their own
  # work after 0.5 s.
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${dict[@]}" \
    "$work" "fuzz/corpus/$t" >"$work.log" 2>&1
}

at_once=$(nproc)
declare -A running=()
failed=()
# Waits for one running target to end and reports it.
reap() {
  local pid
  wait -n -p pid "${!running[@]}" && status=0 || status=$?
  local t=${running[$pid]}
  unset "running[$pid]"
  echo "=== fuzz $t for ${seconds}s"
  if [ "$status" = 0 ]; then
    grep -E '^#[0-9]+[[:space:]]+DONE' "build-fuzz/fuzz-work/$t.log" | tail -n 1 || true
  else
    failed+=("$t")
    tail -n 40 "build-fuzz/fuzz-work/$t.log"
  fi
}
for t in "${targets[@]}"; do
  [ ${#running[@]} -lt "$at_once" ] || reap
  fuzz_one "$t" &
  running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do reap; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in build-fuzz/fuzz-artifacts/)"
  exit 1
fi
echo "fuzz: ${#targets[@]} targets ran ${seconds}s each without a finding"
