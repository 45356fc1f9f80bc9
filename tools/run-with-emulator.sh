#!/bin/sh
# Starts the emulated generator with a link beside the program, runs the program
# with that link among its ports, and stops the emulator when the program exits.
# Run from the build directory, so the window finds its icon at ../Fonwex2.ICO.
set -eu
link="$PWD/ttyDDS0"
./dds-emulator --link "$link" > dds-emulator.log 2>&1 &
emulator=$!
trap 'kill "$emulator" 2>/dev/null; wait "$emulator" 2>/dev/null || true' EXIT INT TERM
# The link appears once the emulator is ready.
for _ in $(seq 50); do [ -e "$link" ] && break; sleep 0.1; done
echo "Emulated generator: $link (log: $PWD/dds-emulator.log)"
QOFONWEX_EXTRA_PORTS="$link${QOFONWEX_EXTRA_PORTS:+:$QOFONWEX_EXTRA_PORTS}" ./qofonwex "$@"
