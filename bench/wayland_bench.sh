#!/usr/bin/env bash
# Each watcher's CPU per poll and PSS in a headless sway session against the same watcher on
# X11 (a private Xvfb with openbox), in the same run: DURATION seconds at POLL seconds each, one
# focused terminal on each desktop. Target: Wayland <= 1.5x the X11 cost.
#   cmake --preset bench && cmake --build --preset bench -j2 && bash bench/wayland_bench.sh
# (BUILD=build uses the default build.) No server runs: the watchers queue their heartbeats.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
duration=${DURATION:-30}
poll=${POLL:-0.05}
port=${PORT:-5697}

# shellcheck source=bench/private_display.sh
source bench/private_display.sh
x11_display=$DISPLAY
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
xterm -class BenchTerm -T "Bench title" &
pids+=($!)
xdotool search --sync --class BenchTerm >/dev/null

# sway refuses to run as root: then it runs as nobody, in a runtime folder of that user's.
runtime=$tmp/runtime
mkdir -p "$runtime" && chmod 700 "$runtime" && chmod o+x "$tmp"
printf 'xwayland disable\nfocus_follows_mouse no\noutput HEADLESS-1 resolution 1280x800\n' >"$tmp/sway.cfg"
as_sway=()
if [ "$(id -u)" -eq 0 ]; then
  chown nobody:nogroup "$runtime"
  as_sway=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi
"${as_sway[@]}" env WLR_BACKENDS=headless WLR_RENDERER=pixman HOME="$runtime" \
  XDG_RUNTIME_DIR="$runtime" sway -c "$tmp/sway.cfg" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do ls "$runtime"/wayland-* >/dev/null 2>&1 && break; sleep 0.05; done
wayland=(env -u DISPLAY XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY=wayland-1)
"${wayland[@]}" foot --log-level=none --app-id BenchTerm --title "Bench title" &
pids+=($!)
sleep 1

# Runs a command for DURATION seconds; prints user+system CPU seconds (all threads) and the PSS
# in kB, read from /proc just before it is stopped.
measure() {
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$duration"
  local ticks pss
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  pss=$(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}') $pss"
}

# The first poll comes after the 1-second start-up pause.
polls=$(awk -v d="$duration" -v p="$poll" 'BEGIN {print (d - 1) / p}')
report() {
  awk -v name="$1" -v n="$polls" -v xc="$2" -v xp="$3" -v wc="$4" -v wp="$5" 'BEGIN {
    printf "%s: X11 %.1f us/poll, PSS %d kB; Wayland %.1f us/poll, PSS %d kB; ", \
      name, xc * 1e6 / n, xp, wc * 1e6 / n, wp
    printf "ratio CPU %.2f, PSS %.2f (target <= 1.5)\n", wc / xc, wp / xp
  }'
}
for watcher in window afk; do
  args=(--testing --port "$port" --poll-time "$poll")
  [ "$watcher" = afk ] && args+=(--timeout 180)
  read -r xc xp < <(measure env -u WAYLAND_DISPLAY DISPLAY="$x11_display" \
    "$build/bin/ov-watcher-$watcher" "${args[@]}")
  read -r wc wp < <(measure "${wayland[@]}" "$build/bin/ov-watcher-$watcher" "${args[@]}")
  report "ov-watcher-$watcher" "$xc" "$xp" "$wc" "$wp"
done
echo "duration ${duration}s, poll ${poll}s"
