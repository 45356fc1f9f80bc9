#!/bin/sh
# How make configures a build folder (make -n: what it would run): one that
# make test configured keeps its tests through make run and make deb, a new
# one gets none; make deb always asks for the firmware.
# Usage: make-targets.sh SOURCE_DIR
set -eu
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
# row: what it shows | the folder's cache (none, ON, OFF) | target | what its cmake line holds
while IFS='|' read -r what cache target wanted; do
  build=$work/$target-$cache
  mkdir -p "$build"
  [ "$cache" = none ] || echo "QOFONWEX_TESTS:BOOL=$cache" > "$build/CMakeCache.txt"
  line=$(make -n --no-print-directory -C "$source" BUILD="$build" "$target" | sed -n '/^cmake -S/{N;p}' | tr -d '\\\n')
  for word in $wanted; do
    case "$line" in *"$word"*) ;; *) echo "FAIL $what: no $word in: $line"; fail=1 ;; esac
  done
done <<'ROWS'
make run in a new folder: no tests|none|build|-DQOFONWEX_TESTS=OFF
make run after make test: the tests kept|ON|build|-DQOFONWEX_TESTS=ON
make run after make run: none|OFF|build|-DQOFONWEX_TESTS=OFF
make deb in a new folder: no tests, the firmware required|none|deb|-DQOFONWEX_TESTS=OFF -DQOFONWEX_REQUIRE_FIRMWARE=ON
make deb after make test: the tests kept|ON|deb|-DQOFONWEX_TESTS=ON -DQOFONWEX_REQUIRE_FIRMWARE=ON
make test: the tests|none|build-all|-DQOFONWEX_TESTS=ON
ROWS
[ $fail = 0 ] && echo "make targets ok"
exit $fail
