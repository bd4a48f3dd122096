#!/usr/bin/env bash
# CPU per poll and peak RSS of ov-watcher-window against a bare loop making the same X11 queries
# (bench/window_floor.cpp), each run for DURATION seconds at POLL seconds under a private Xvfb
# with openbox and one focused xterm. Needs the bench preset built:
#   cmake --preset bench && cmake --build --preset bench -j2 && bash bench/window_bench.sh
# With build-bench/bin/ov-server present the watcher reports to it; otherwise its queue keeps
# the heartbeats and retries the connection every 10 seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
duration=${DURATION:-60}
poll=${POLL:-0.05}
port=${PORT:-5698}

# shellcheck source=bench/private_display.sh
source bench/private_display.sh
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window && break; sleep 0.05; done
xterm -class BenchTerm -T "Bench title" &
pids+=($!)
window=$(xdotool search --sync --class BenchTerm | head -1)
# openbox may not take focus requests in its first moments: ask until the root names the xterm.
for _ in $(seq 50); do
  xdotool windowactivate "$window" 2>/dev/null || true
  xprop -root _NET_ACTIVE_WINDOW 2>/dev/null | grep -qi "$(printf '0x%x' "$window")" && break
  sleep 0.1
done

if [ -x "$build/bin/ov-server" ]; then
  "$build/bin/ov-server" --testing --port "$port" >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
fi

# Runs a command for DURATION seconds; prints user+system CPU seconds (all threads) and the
# peak RSS in kB, read from /proc just before it is stopped.
measure() {
  "$@" >"$tmp/out" 2>"$tmp/err" &
  local pid=$!
  sleep "$duration"
  local ticks hwm
  ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN {print t / hz}') $hwm"
}

read -r floor_polls floor_found floor_cpu floor_rss < <("$build/bench/window_floor" "$duration" "$poll")
[ "$floor_found" -eq "$floor_polls" ] || echo "warning: the floor saw no active window in some polls"
read -r watcher_cpu watcher_rss < <(measure "$build/bin/ov-watcher-window" --testing --port "$port" --poll-time "$poll")
# The watcher's loop has the floor's rhythm (sleep after the queries); its first poll comes
# after the 1-second start-up pause.
awk -v d="$duration" -v p="$poll" -v fp="$floor_polls" -v fc="$floor_cpu" -v fr="$floor_rss" \
  -v wc="$watcher_cpu" -v wr="$watcher_rss" 'BEGIN {
  wp = fp * (d - 1) / d
  printf "duration %ss, poll %ss; floor polls %d, watcher polls ~%.0f\n", d, p, fp, wp
  printf "floor:   CPU %.3f s, %.1f us/poll, peak RSS %d kB\n", fc, fc * 1e6 / fp, fr
  printf "watcher: CPU %.3f s, %.1f us/poll, peak RSS %d kB\n", wc, wc * 1e6 / wp, wr
  printf "CPU per poll, watcher / floor: %.2f (target <= 3); watcher RSS target < 10240 kB\n", \
    (wc / wp) / (fc / fp)
}'
