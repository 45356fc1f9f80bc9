#!/bin/bash
# The bash completion offers ddsctl's commands, each command's own options (the
# ones its --help lists, no others), wave names and file names where a file goes.
# Usage: completion.sh COMPLETION_FILE DDSCTL
set -u
. "$1"
ddsctl=$2
fail=0
complete_line() { # complete_line "WORDS..." -> the offers in COMPREPLY
    read -r -a COMP_WORDS <<< "$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _ddsctl
}
expect() { # expect "WORDS..." "WANTED..."
    complete_line "$1"
    local got=" ${COMPREPLY[*]} "
    for want in $2; do
        [[ $got == *" $want "* ]] || { echo "'$1': missing $want in:$got"; fail=1; }
    done
}
expect "ddsctl " "ports identify run load stop sweep table serve response calibrate discover --port --json --verbose --quiet"
expect "ddsctl calibrate " "show set clear measured capture"
expect "ddsctl calibrate capture --" "--capture --at --seconds --card-ppm"
expect "ddsctl ru" "run"
expect "ddsctl run " "sine triangle ramp-up ramp-down arb"
expect "ddsctl --port /dev/x run s" "sine"
expect "ddsctl sweep 20 20k --" "--steps --log --dwell --up-down --repeat --stop"
expect "ddsctl sweep 20 20k --wave " "sine arb"
expect "ddsctl table " "make from-csv from-wav show presets"
expect "ddsctl response " "analyse"
expect "ddsctl serve --" "--listen --vxi11 --no-vxi11 --mdns --no-mdns --http --http-token --http-token-file"
expect "ddsctl serve --http " "off 127.0.0.1:8080"
expect "ddsctl --json discover --" "--timeout"

# File names where a file goes.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" && touch pulse.table scope.csv violin.wav
expect "ddsctl table show p" "pulse.table"
expect "ddsctl load p" "pulse.table"
expect "ddsctl run arb 200 --table p" "pulse.table"
expect "ddsctl table from-csv s" "scope.csv"
expect "ddsctl table from-wav v" "violin.wav"
expect "ddsctl response analyse v" "violin.wav"
expect "ddsctl response analyse violin.wav --log s" "scope.csv"

# Each command's options are exactly those of its --help (-h and --help aside).
for command in ports identify run load stop sweep "table make" "table from-csv" "table from-wav" "table show" "table presets" \
    response "response analyse" calibrate serve discover; do
    # shellcheck disable=SC2086
    helped=$("$ddsctl" $command --help | grep -oE '^ +(-[a-z], )?--[a-z0-9-]+' | tr -d ',' | tr ' ' '\n' |
        grep -vxE -- '-h|--help|' | sort -u | tr '\n' ' ')
    complete_line "ddsctl $command -"
    offered=$(printf '%s\n' "${COMPREPLY[@]}" | grep -vxE -- '-h|--help|' | sort -u | tr '\n' ' ')
    [[ $helped == "$offered" ]] || { echo "'$command': --help lists [$helped], the completion offers [$offered]"; fail=1; }
done
[ $fail = 0 ] && echo "completion ok"
exit $fail
