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

# One file per call, so that the list of files that differ is printed whole; two at a time.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P 2 -n 1 sh -c 'clang-format --dry-run -Werror "$0" >/dev/null 2>&1 || echo "$0"' |
  sort)
if [ ${#bad[@]} -gt 0 ]; then
  printf '  %s\n' "${bad[@]}"
  echo "format-cpp: ${#bad[@]} of ${#files[@]} files differ from .clang-format" \
    "(bash scripts/format-cpp.sh --fix rewrites them)" >&2
  exit 1
fi
echo "format-cpp: ${#files[@]} files as .clang-format says"
