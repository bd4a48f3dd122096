#!/usr/bin/env bash
# Load benchmark of ov-watcher-afk (run by hand, not by CI): the watcher runs for DURATION
# seconds under a private Xvfb with poll time 0.1 s while xdotool sends about RATE input events
# per second (pointer moves, key presses, scroll steps). Prints the CPU per poll, the peak RSS
# and the CPU of the two listener threads per 1,000 input events. Beside it, under the same
# input, runs bench/afk_floor.cpp (the same X11 listening in a bare program) when FLOOR names
# it, and prints both programs' memory (RSS, PSS, private) and mapped libraries, read at the end.
#
#   bash bench/afk_watcher_load.sh            # DURATION=60 RATE=200 by default
#   WATCHER=build/bin/ov-watcher-afk FLOOR=build-bench/bench/afk_floor DURATION=20 \
#     bash bench/afk_watcher_load.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
watcher=${WATCHER:-$root/build/bin/ov-watcher-afk}
floor=${FLOOR:-$root/build-bench/bench/afk_floor}
duration=${DURATION:-60}
rate=${RATE:-200}
poll_time=0.1

# shellcheck source=bench/private_display.sh
source "$(dirname "$0")/private_display.sh"
# shellcheck source=bench/footprint.sh
source "$(dirname "$0")/footprint.sh"

# A loopback stand-in for the server that accepts every request.
python3 - "$tmp/port" <<'PY' 2>/dev/null &
import http.server, sys
class Ok(http.server.BaseHTTPRequestHandler):
    def answer(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(200); self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2"); self.end_headers(); self.wfile.write(b"{}")
    do_GET = do_POST = do_DELETE = answer
    def log_message(self, *args): pass
server = http.server.HTTPServer(("127.0.0.1", 0), Ok)
open(sys.argv[1], "w").write(str(server.server_port))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.05; done

# The input: one xdotool process running a script, four actions and a pause per block. The
# pause is shortened by what the four actions cost xdotool (about 3 ms) to keep the rate.
events=$((duration * rate / 4 * 4))
pause=$(awk -v r="$rate" 'BEGIN { p = 4 / r - 0.003; printf "%.4f", (p > 0 ? p : 0) }')
{
  for ((i = 0; i < events / 4; i++)); do
    echo "mousemove_relative -- 3 2"
    echo "key --delay 0 shift"
    echo "mousemove_relative -- -3 -2"
    button=$((4 + i % 2))
    echo "mousedown $button"
    echo "mouseup $button"
    echo "sleep $pause"
  done
} >"$tmp/input.xdo"

"$watcher" --testing --port "$(cat "$tmp/port")" --timeout 2 --poll-time "$poll_time" \
  2>"$tmp/watcher.log" &
wpid=$!
pids+=($wpid)
# Wait for the first poll: the listener threads exist then.
for _ in $(seq 200); do
  [ "$(ls "/proc/$wpid/task" | wc -l)" -ge 4 ] && break
  sleep 0.05
done
sleep 0.5
floor_pid=
if [ -x "$floor" ]; then
  "$floor" "$((duration + 30))" "$poll_time" >/dev/null &
  floor_pid=$!
  pids+=($floor_pid)
fi

# CPU nanoseconds (schedstat) of the threads whose name matches $1, or of the whole process.
thread_ns() {
  local sum=0 t
  for t in /proc/$wpid/task/*; do
    if [ -z "$1" ] || grep -qx "$1" "$t/comm" 2>/dev/null; then
      sum=$((sum + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)))
    fi
  done
  echo "$sum"
}
main_ns() { cut -d' ' -f1 "/proc/$wpid/task/$wpid/schedstat"; }

start=$(date +%s.%N)
p0=$(thread_ns "") m0=$(main_ns) l0=$(thread_ns 'afk-keyboard\|afk-mouse')
floor_main_ns() { if [ -n "$floor_pid" ]; then cut -d' ' -f1 "/proc/$floor_pid/task/$floor_pid/schedstat"; else echo 0; fi; }
fm0=$(floor_main_ns)
xdotool "$tmp/input.xdo" >/dev/null
end=$(date +%s.%N)
p1=$(thread_ns "") m1=$(main_ns) l1=$(thread_ns 'afk-keyboard\|afk-mouse')
fm1=$(floor_main_ns)
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$wpid/status")
read -r w_rss w_pss w_private w_libs < <(footprint "$wpid")
if [ -n "$floor_pid" ]; then
  read -r f_rss f_pss f_private f_libs < <(footprint "$floor_pid")
fi
kill -INT "$wpid"
wait "$wpid" || true

awk -v s="$start" -v e="$end" -v n="$events" -v pt="$poll_time" \
  -v p="$((p1 - p0))" -v m="$((m1 - m0))" -v l="$((l1 - l0))" -v hwm="$hwm" 'BEGIN {
  secs = e - s; polls = secs / pt
  printf "run: %.1f s, %d input events (%.0f per second), about %d polls\n", secs, n, n / secs, polls
  printf "main thread CPU per poll:       %.4f ms\n", m / 1e6 / polls
  printf "whole process CPU per poll:     %.4f ms (listeners and request queue included)\n", p / 1e6 / polls
  printf "listener threads per 1000 events: %.2f ms CPU\n", l / 1e6 / (n / 1000)
  printf "peak RSS (VmHWM):               %.1f MB\n", hwm / 1024
  printf "process CPU per poll without the listeners: %.4f ms\n", (p - l) / 1e6 / polls
}'
printf "%-8s %10s %10s %10s %10s\n" "" "RSS kB" "PSS kB" "private kB" "libraries"
printf "%-8s %10d %10d %10d %10d\n" watcher "$w_rss" "$w_pss" "$w_private" "$w_libs"
if [ -n "$floor_pid" ]; then
  # The floor's main thread only sleeps and reads two flags: what a wake-up costs here.
  awk -v s="$start" -v e="$end" -v pt="$poll_time" -v f="$((fm1 - fm0))" \
    'BEGIN { printf "floor main thread CPU per poll: %.4f ms\n", f / 1e6 / ((e - s) / pt) }'
  printf "%-8s %10d %10d %10d %10d\n" floor "$f_rss" "$f_pss" "$f_private" "$f_libs"
  awk -v wr="$w_rss" -v fr="$f_rss" -v ws="$w_pss" -v fs="$f_pss" \
    'BEGIN { printf "watcher / floor: RSS %.2f, PSS %.2f\n", wr / fr, ws / fs }'
fi
# grep -c prints 0 and fails when nothing matched.
printf "status changes logged: %s\n" "$(grep -c "Became AFK\|No longer AFK" "$tmp/watcher.log" || true)"
