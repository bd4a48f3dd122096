#!/usr/bin/env bash
# Checks that the suite's C++ sources (tracked *.cpp, *.hpp, *.mm; third_party/ holds other
# projects' files and is left as it is) are laid out as .clang-format says. Exits non-zero and
# names each file that differs; `--fix` rewrites them in place instead.
#   bash scripts/format-cpp.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- '*.cpp' '*.hpp' '*.mm' ':!:third_party/**')
if [ ${#files[@]} -eq 0 ]; then
  echo "format-cpp: no C++ files found" >&2
  exit 1
fi

if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  echo "format-cpp: ${#files[@]} files formatted"
  exit
fi

# One clang-format for all files (a process per file costs more than the check); each line it
# writes to standard error starts with the path of a file that differs.
status=0
errors=$(clang-format --dry-run -Werror "${files[@]}" 2>&1 >/dev/null) || status=$?
mapfile -t bad < <(printf '%s\n' "$errors" |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' | sort -u)
if [ $status -ne 0 ] && [ ${#bad[@]} -eq 0 ]; then
  printf '%s\n' "$errors" >&2
  echo "format-cpp: clang-format failed (status $status)" >&2
  exit 1
fi
if [ ${#bad[@]} -gt 0 ]; then
  printf '  %s\n' "${bad[@]}"
  echo "format-cpp: ${#bad[@]} of ${#files[@]} files differ from .clang-format" \
    "(bash scripts/format-cpp.sh --fix rewrites them)" >&2
  exit 1
fi
echo "format-cpp: ${#files[@]} files as .clang-format says"
