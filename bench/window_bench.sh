#!/usr/bin/env bash
# CPU per poll and memory of ov-watcher-window against a bare loop making the same X11 queries
# (bench/window_floor.cpp), each run for DURATION seconds at POLL seconds under a private Xvfb
# with openbox and one focused xterm. Memory: resident, proportional (PSS) and private memory
# and the shared libraries mapped, read near the end of each run. Needs the bench preset built:
#   cmake --preset bench && cmake --build --preset bench -j2 && bash bench/window_bench.sh
# The watcher reports to SERVER (default: the build's bin/ov-server) when it exists; otherwise
# its queue keeps the heartbeats and retries the connection every 10 seconds. BUILD and
# WATCHER choose other builds of the floor and of the watcher.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build-bench}
duration=${DURATION:-60}
poll=${POLL:-0.05}
port=${PORT:-5698}
watcher=${WATCHER:-$build/bin/ov-watcher-window}
server=${SERVER:-$build/bin/ov-server}
# The watcher's CPU is counted from here on, past its start-up and its 1-second first pause.
settle=2

# shellcheck source=bench/private_display.sh
source bench/private_display.sh
# shellcheck source=bench/footprint.sh
source bench/footprint.sh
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

if [ -x "$server" ]; then
  "$server" --testing --port "$port" >/dev/null 2>&1 &
  pids+=($!)
  sleep 1
fi

# The floor counts its own polls and CPU; its memory is read half a second before it ends.
"$build/bench/window_floor" "$duration" "$poll" >"$tmp/floor" &
floor_pid=$!
sleep "$(awk -v d="$duration" 'BEGIN { print d - 0.5 }')"
read -r floor_rss floor_pss floor_private floor_libs < <(footprint "$floor_pid")
wait "$floor_pid"
read -r floor_polls floor_found floor_cpu floor_hwm <"$tmp/floor"
[ "$floor_found" -eq "$floor_polls" ] || echo "warning: the floor saw no active window in some polls"

# The watcher's CPU over DURATION - settle seconds, its memory at the end.
"$watcher" --testing --port "$port" --poll-time "$poll" >"$tmp/out" 2>"$tmp/err" &
watcher_pid=$!
sleep "$settle"
ns0=$(cpu_ns "$watcher_pid")
sleep "$((duration - settle))"
ns1=$(cpu_ns "$watcher_pid")
read -r watcher_rss watcher_pss watcher_private watcher_libs < <(footprint "$watcher_pid")
watcher_hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$watcher_pid/status")
kill "$watcher_pid"
wait "$watcher_pid" 2>/dev/null || true

# The watcher sleeps after its queries as the floor does, so it polls at the floor's rate.
awk -v d="$duration" -v p="$poll" -v s="$settle" -v fp="$floor_polls" -v fc="$floor_cpu" \
  -v fh="$floor_hwm" -v fr="$floor_rss" -v fs="$floor_pss" -v fv="$floor_private" \
  -v fl="$floor_libs" -v wc="$(((ns1 - ns0)))" -v wh="$watcher_hwm" -v wr="$watcher_rss" \
  -v ws="$watcher_pss" -v wv="$watcher_private" -v wl="$watcher_libs" 'BEGIN {
  wp = fp * (d - s) / d; wc /= 1e9
  printf "duration %ss, poll %ss; floor polls %d, watcher polls counted ~%.0f\n", d, p, fp, wp
  printf "%-8s %12s %10s %10s %10s %10s %10s\n", "", "CPU us/poll", "peak kB", "RSS kB", "PSS kB", "private kB", "libraries"
  printf "%-8s %12.1f %10d %10d %10d %10d %10d\n", "floor", fc * 1e6 / fp, fh, fr, fs, fv, fl
  printf "%-8s %12.1f %10d %10d %10d %10d %10d\n", "watcher", wc * 1e6 / wp, wh, wr, ws, wv, wl
  printf "watcher / floor: CPU per poll %.2f, RSS %.2f, PSS %.2f\n", (wc / wp) / (fc / fp), wr / fr, ws / fs
}'
