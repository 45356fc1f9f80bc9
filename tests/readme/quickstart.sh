#!/bin/bash
# The README's runnable blocks, run as written: each block after a
# "<!-- quickstart" marker (the Quick start, the tables, a response and a
# calibration without hardware), one after the other, each in a shell of its
# own, with the build's programs first on the PATH (what its install step
# gives). Where it can, in a mount and network namespace of its own (a private
# /tmp and /run, its own loopback), so that /tmp/ttyDDS* and port 5025 are its
# alone and no portmapper of the machine sees its server; else as it is.
# Usage: quickstart.sh README BUILD_DIR
set -eu
readme=$1
build=$2
blocks=$build/readme-blocks
rm -rf "$blocks"
mkdir -p "$blocks"
# A command that fails ends its block; what the block left in the background goes with it.
awk -v dir="$blocks" '
    /<!-- quickstart/ { marked = 1; next }
    marked && /^```sh$/ { inside = 1; marked = 0; n++; file = sprintf("%s/%02d.sh", dir, n)
                          print "trap '\''kill $(jobs -p) 2>/dev/null || true'\'' EXIT" > file; next }
    inside && /^```$/ { inside = 0; close(file); next }
    inside { print > file }' "$readme"
[ -n "$(ls "$blocks")" ] || { echo "no block after a <!-- quickstart marker in $readme"; exit 1; }
run_blocks='for block in "$1"/*.sh; do
    echo "----- $(basename "$block")"; sed 1d "$block"; echo "-----"
    rc=0; bash -euo pipefail "$block" || rc=$?
    [ $rc = 0 ] || { echo "FAIL: the README block $(basename "$block") exited with $rc"; exit 1; }
done
echo "every README block ran"'
# Debian's python3 (where python3-pyvisa lives), as on the fresh machine the blocks are for.
export PATH="$build:/usr/bin:$PATH"
if [ "$(id -u)" = 0 ] && unshare --mount --net true 2>/dev/null; then
    # The build may itself lie under /tmp: it is bound under the new /run
    # before /tmp is covered. A sanitizer build's leak suppressions come from
    # the source tree, which may lie there too: they go with the build.
    supp=$(printf '%s' "${LSAN_OPTIONS:-}" | sed -n 's/.*suppressions=\([^:]*\).*/\1/p')
    if [ -n "$supp" ] && [ -f "$supp" ]; then
        cp "$supp" "$build/lsan.supp"
        LSAN_OPTIONS=$(printf '%s' "$LSAN_OPTIONS" | sed 's|suppressions=[^:]*|suppressions=/run/build/lsan.supp|')
        export LSAN_OPTIONS
    fi
    exec unshare --mount --net bash -c '
        set -e
        ip link set lo up
        mount -t tmpfs tmpfs /run
        mkdir -m 1777 /run/lock
        mkdir /run/build
        mount --bind "$2" /run/build
        mount -t tmpfs tmpfs /tmp
        export PATH="/run/build:$PATH"
        export XDG_CONFIG_HOME=/tmp/config
        exec bash -c "$1" blocks /run/build/readme-blocks' quickstart "$run_blocks" "$build"
fi
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
XDG_CONFIG_HOME=$config bash -c "$run_blocks" blocks "$blocks"
