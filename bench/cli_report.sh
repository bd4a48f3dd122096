#!/usr/bin/env bash
# Wall time of `ov-cli report week` against the same query request sent with curl, over 7 dense
# days (a window event every EVERY seconds for 10 hours a day, afk status alongside), RUNS
# times each, alternating. Prints the median of each and the ratio (target: at most 1.2).
#   cmake --build build --target ov-cli ov-server && bash bench/cli_report.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
runs=${RUNS:-21}
every=${EVERY:-5}
port=${PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}

tmp=$(mktemp -d)
export HOME=$tmp XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache \
  XDG_STATE_HOME=$tmp/state TZ=UTC
"$build/bin/ov-server" --port "$port" --db "$tmp/ov.sqlite" >"$tmp/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null; wait $server 2>/dev/null; rm -rf "$tmp"' EXIT
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$port/api/0/info" >/dev/null && break; sleep 0.05; done

api=http://127.0.0.1:$port/api/0
post() { curl -sf -XPOST -H 'Content-Type: application/json' "$api/$1" --data-binary "@$2" >/dev/null; }
echo '{"type":"currentwindow","client":"bench","hostname":"bench"}' >"$tmp/b.json"
post buckets/ov-watcher-window_bench "$tmp/b.json"
echo '{"type":"afkstatus","client":"bench","hostname":"bench"}' >"$tmp/b.json"
post buckets/ov-watcher-afk_bench "$tmp/b.json"

# The week of "now" in UTC: Monday 00:00 on.
monday=$(date -u -d "$(date -u +%F) -$(( $(date -u +%u) - 1 )) days" +%s)
python3 - "$monday" "$every" "$tmp" <<'PY'
import json, sys
monday, every, tmp = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
apps = ["Code", "Firefox", "Terminal", "Thunderbird", "Slack", "Zathura"]
for day in range(7):
    start = monday + day * 86400 + 8 * 3600
    win, afk = [], []
    for i in range(10 * 3600 // every):
        t = start + i * every
        ts = f"{t}"
        win.append({"timestamp": t, "duration": every,
                    "data": {"app": apps[i % len(apps)], "title": f"title {i % 97}"}})
        afk.append({"timestamp": t, "duration": every,
                    "data": {"status": "afk" if i % 13 == 0 else "not-afk"}})
    import datetime
    for lst in (win, afk):
        for e in lst:
            e["timestamp"] = datetime.datetime.fromtimestamp(e["timestamp"], datetime.timezone.utc).isoformat()
    json.dump(win, open(f"{tmp}/win{day}.json", "w"))
    json.dump(afk, open(f"{tmp}/afk{day}.json", "w"))
PY
for day in 0 1 2 3 4 5 6; do
  post buckets/ov-watcher-window_bench/events "$tmp/win$day.json"
  post buckets/ov-watcher-afk_bench/events "$tmp/afk$day.json"
done
events=$(( 7 * 10 * 3600 / every ))

cli=("$build/bin/ov-cli" --host 127.0.0.1 --port "$port")
"${cli[@]}" report week --print-query >"$tmp/request.json"
"${cli[@]}" report week >/dev/null  # warm both paths once
curl -sf -XPOST -H 'Content-Type: application/json' "$api/query/" --data-binary "@$tmp/request.json" >/dev/null

now_ns() { date +%s%N; }
: >"$tmp/cli.times"
: >"$tmp/curl.times"
for _ in $(seq "$runs"); do
  t0=$(now_ns)
  "${cli[@]}" report week >/dev/null
  t1=$(now_ns)
  curl -sf -XPOST -H 'Content-Type: application/json' "$api/query/" --data-binary "@$tmp/request.json" >/dev/null
  t2=$(now_ns)
  echo $(( (t1 - t0) / 1000 )) >>"$tmp/cli.times"
  echo $(( (t2 - t1) / 1000 )) >>"$tmp/curl.times"
done
median() { sort -n "$1" | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
cli_us=$(median "$tmp/cli.times")
curl_us=$(median "$tmp/curl.times")
echo "events: $events window + $events afk over 7 days, $runs runs each"
echo "ov-cli report week: median ${cli_us} us"
echo "curl same query:    median ${curl_us} us"
awk -v a="$cli_us" -v b="$curl_us" 'BEGIN {printf "ratio: %.3f (target <= 1.2)\n", a / b}'
