# Sourced by the benchmark scripts: `footprint PID` prints what a running process holds, as
# "RSS_kB PSS_kB PRIVATE_kB LIBRARIES": resident, proportional and private memory from
# /proc/PID/smaps_rollup, and the number of distinct shared libraries mapped into it.
footprint() {
  awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { q += $2 }
       END { printf "%d %d %d", r, p, q }' "/proc/$1/smaps_rollup"
  printf ' %d\n' "$(awk '$6 ~ /\.so(\.|$)/ { print $6 }' "/proc/$1/maps" | sort -u | wc -l)"
}

# CPU nanoseconds used so far by the live threads of PID (from each thread's schedstat).
cpu_ns() {
  local sum=0 t
  for t in /proc/"$1"/task/*; do
    sum=$((sum + $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null || echo 0)))
  done
  echo "$sum"
}
