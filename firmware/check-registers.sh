#!/bin/sh
# The sample interrupt keeps its state in r2..r13 between interrupts
# (ddsloop.S); the rest of the firmware is compiled without them. This proves
# it from the linked ELF: no instruction outside the interrupt (__vector_14) and its start-up
# reads or writes one, library code included. The constructors' table
# (__ctors_start up to __ctors_end, likewise the destructors') holds function
# addresses, not instructions, whatever objdump decodes them as.
# usage: check-registers.sh OBJDUMP FIRMWARE.elf
set -eu
"$1" -d "$2" | awk '
    /^[0-9a-f]+ <.*>:$/ { name = $2; gsub(/[<>:]/, "", name); next }
    name == "__vector_14" || name == "ddsSampleStart" { next }
    name == "__ctors_start" || name == "__dtors_start" { next }
    /^ *[0-9a-f]+:\t/ {
        n = split($0, field, "\t")
        operands = n >= 4 ? field[4] : ""
        sub(/;.*/, "", operands)
        if (operands ~ /(^|[^0-9a-z])r([2-9]|1[0-3])([^0-9]|$)/) {
            print "firmware: " name " uses a register of the sample interrupt: " $0
            bad = 1
        }
    }
    END { exit bad }
'
