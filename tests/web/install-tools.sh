#!/bin/sh
# The browser test's tools from npm, as test dependencies only, into the
# build directory: axe-core, pinned. Run by `make test` and by CTest's
# fixture; does nothing when they are there.
set -e
prefix="$1/npm"
version=4.14.1
if [ -f "$prefix/node_modules/axe-core/axe.min.js" ] &&
  grep -q "\"version\": \"$version\"" "$prefix/node_modules/axe-core/package.json"; then
  exit 0
fi
command -v npm >/dev/null || { echo "npm is missing: make deps installs it" >&2; exit 1; }
npm install --prefix "$prefix" --no-audit --no-fund --no-save "axe-core@$version"
