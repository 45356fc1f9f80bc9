#!/bin/bash
# The README's Quick start, run as written: the block after its "<!-- quickstart"
# marker, with the build's programs first on the PATH (what its install step
# gives). Where it can, in a mount and network namespace of its own (a private
# /tmp and /run, its own loopback), so that /tmp/ttyDDS0 and port 5025 are its
# alone and no portmapper of the machine sees its server; else as it is.
# Usage: quickstart.sh README BUILD_DIR
set -eu
readme=$1
build=$2
script=$(awk '/<!-- quickstart/ { marked = 1; next }
              marked && /^```sh$/ { inside = 1; next }
              inside && /^```$/ { exit }
              inside { print }' "$readme")
[ -n "$script" ] || { echo "no Quick start block after a <!-- quickstart marker in $readme"; exit 1; }
echo "$script"
echo "-----"
# A command that fails ends the run; what it left in the background goes with it.
script="trap 'kill \$(jobs -p) 2>/dev/null || true' EXIT
$script"
# Debian's python3 (where python3-pyvisa lives), as on the fresh machine the block is for.
export PATH="$build:/usr/bin:$PATH"
if [ "$(id -u)" = 0 ] && unshare --mount --net true 2>/dev/null; then
    # The build may itself lie under /tmp: it is bound under the new /run
    # before /tmp is covered.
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
        exec bash -euo pipefail -c "$1"' quickstart "$script" "$build"
fi
config=$(mktemp -d)
trap 'rm -rf "$config"' EXIT
XDG_CONFIG_HOME=$config bash -euo pipefail -c "$script"
