#!/bin/bash
# The bash completion offers ddsctl's commands, options and wave names.
set -u
. "$1"
fail=0
expect() { # expect "WORDS..." "WANTED"
    read -r -a COMP_WORDS <<< "$1"
    [[ $1 == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _ddsctl
    local got=" ${COMPREPLY[*]} "
    for want in $2; do
        [[ $got == *" $want "* ]] || { echo "'$1': missing $want in:$got"; fail=1; }
    done
}
expect "ddsctl " "ports identify run load stop sweep table serve response calibrate discover --port --json"
expect "ddsctl calibrate " "show set clear measured capture"
expect "ddsctl calibrate capture --" "--capture --at --seconds --card-ppm"
expect "ddsctl ru" "run"
expect "ddsctl run " "sine triangle ramp-up ramp-down arb"
expect "ddsctl --port /dev/x run s" "sine"
expect "ddsctl sweep 20 20k --" "--steps --log --dwell --up-down --repeat --stop"
expect "ddsctl sweep 20 20k --wave " "sine arb"
expect "ddsctl serve --" "--listen --vxi11 --no-vxi11 --mdns --no-mdns"
expect "ddsctl --json discover --" "--timeout"
[ $fail = 0 ] && echo "completion ok"
exit $fail
