#!/usr/bin/env bash
# Checks the suite's JavaScript with the formatter (prettier) and the linter (eslint) at the
# versions package-lock.json pins, installed from the npm registry (from npm's cache when it
# already holds them). Exits non-zero on any finding of either; `--fix` rewrites the layout and
# applies the linter's safe fixes instead.
set -euo pipefail
cd "$(dirname "$0")/.."

npm ci --prefer-offline --no-audit --no-fund --ignore-scripts --loglevel=error

if [ "${1:-}" = --fix ]; then
  npx --no-install prettier --write --log-level warn "**/*.js"
  npx --no-install eslint --fix --max-warnings 0 .
  exit
fi

status=0
echo "=== JavaScript layout (prettier)"
npx --no-install prettier --check "**/*.js" || status=1
echo "=== JavaScript lint (eslint)"
npx --no-install eslint --max-warnings 0 . || status=1
exit $status
