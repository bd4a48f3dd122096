#!/bin/sh
# Fails when a program loads more than LIMIT shared libraries at start, or any library it must
# not load (a watcher runs all day: what it maps stays in memory).
#   check_libraries.sh LIMIT "FORBIDDEN REGEX" PROGRAM...
set -eu
limit=$1 forbidden=$2
shift 2
status=0
for program in "$@"; do
  libraries=$(ldd "$program" | awk '$1 !~ /^linux-vdso/ { print $1 }')
  count=$(printf '%s\n' "$libraries" | wc -l)
  echo "$(basename "$program"): $count shared libraries"
  if [ "$count" -gt "$limit" ]; then
    echo "  more than $limit:" $libraries
    status=1
  fi
  if printf '%s\n' "$libraries" | grep -E "$forbidden"; then
    echo "  loads the above at start"
    status=1
  fi
done
exit $status
