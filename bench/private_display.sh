# Sourced by the benchmark scripts: a temporary folder that holds every per-user directory, a
# private Xvfb as DISPLAY, and a cleanup that stops what the script started (`pids`, newest
# first) and removes the folder. After sourcing: $tmp, $DISPLAY, and `pids+=($!)` to register.
tmp=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT

# Nothing of the user's: settings, data, queue, logs and locks live in the temporary folder.
export HOME=$tmp XDG_CONFIG_HOME=$tmp/config XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache \
  XDG_STATE_HOME=$tmp/state
unset LOG_LEVEL

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$tmp/display" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [ -s "$tmp/display" ] && break; sleep 0.05; done
export DISPLAY=":$(cat "$tmp/display")"
