#!/bin/bash
# Every output is replaced whole or not at all: on /dev/full, under a file-size
# limit (ulimit -f 0) and, with "tmpfs", on a full tmpfs of its own (root, in a
# mount namespace; 77 where it cannot have one). An output that is an input,
# or two outputs on one file, is refused before anything runs.
# Usage: outputs.sh DDSCTL [tmpfs]
set -u
ddsctl=$1
mode=${2:-}
fail=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A recording of a 3-point sweep and its log, as `response analyse` takes them.
/usr/bin/python3 - <<'PY'
import json, math, struct, wave
rate, dwell = 48000, 0.2
tunings = [45000, 90000, 135000]
with open("sweep.jsonl", "w") as log:
    log.write(json.dumps({"sweep": {"start": 1000, "stop": 3000, "steps": 3, "log": False,
                                    "dwell_ms": 200, "wave": "sine", "up_down": False, "repeat": 1}}) + "\n")
    for i, n in enumerate(tunings):
        log.write(json.dumps({"hz": n / 45, "tuning": n, "t_ms": i * 200.0, "step": i}) + "\n")
samples = [0.0] * int(0.1 * rate)
phase = 0.0
for n in tunings:
    for _ in range(int(dwell * rate)):
        samples.append(0.5 * math.sin(phase))
        phase += 2 * math.pi * (n / 45) / rate
samples += [0.0] * int(0.1 * rate)
with wave.open("cap.wav", "wb") as w:
    w.setnchannels(1)
    w.setsampwidth(2)
    w.setframerate(rate)
    w.writeframes(b"".join(struct.pack("<h", int(32767 * s)) for s in samples))
PY
printf '1\n2\n3\n' > x.csv
"$ddsctl" table make 'sin(x)' -o t.table || { echo "cannot make the fixture table"; exit 1; }
analyse=(response analyse cap.wav --log sweep.jsonl)
"$ddsctl" "${analyse[@]}" > /dev/null || { echo "the fixture does not analyse"; exit 1; }

# row NAME CODE [ulimit|full-stdout] -- ARGS...: runs ddsctl, checks its exit code and that
# stderr says why.
row() {
    local name=$1 code=$2 how=""
    shift 2
    [ "$1" != -- ] && { how=$1; shift; }
    shift # --
    local err got
    case $how in
        ulimit) err=$( (ulimit -f 0; exec "$ddsctl" "$@") 2>&1 >/dev/null) ;;
        full-stdout) err=$("$ddsctl" "$@" 2>&1 >/dev/full) ;;
        *) err=$("$ddsctl" "$@" 2>&1 >/dev/null) ;;
    esac
    got=$?
    if [ "$got" != "$code" ]; then
        echo "FAIL $name: exit $got, not $code: $err"
        fail=1
    elif [ "$code" != 0 ] && [ -z "$err" ]; then
        echo "FAIL $name: exit $code without a word"
        fail=1
    else
        echo "ok   $name: $err"
    fi
}
# kept NAME FILE COPY: the file is as it was.
kept() {
    cmp -s "$2" "$3" || { echo "FAIL $1: $2 changed"; fail=1; }
}
nothing_left() {
    local left
    left=$(ls -A "${1:-.}" | grep '^\.' || true)
    [ -z "$left" ] || { echo "FAIL $2: temporary files left: $left"; fail=1; }
}

# File names are bytes: names that are not UTF-8 are read and written as given,
# and named in messages byte for byte (\xFF). Run where the filesystem takes
# any bytes: here when it does, and on the tmpfs.
byte_names() {
    local made=$'o\xff.table' picture=$'p\xff\xfe.png' csv=$'c\xfe.csv'
    row "-o to a name that is not UTF-8" 0 -- table make 'sin(x)' -o "$made"
    [ -f "$made" ] && [ "$(wc -l < "$made")" = 128 ] || { echo "FAIL -o o\\xff.table: not written by that name: $(ls -b)"; fail=1; }
    [ -e $'o\xef\xbf\xbd.table' ] && { echo "FAIL -o o\\xff.table: written as o\\xEF\\xBF\\xBD.table"; fail=1; }
    row "show from and --png to names that are not UTF-8" 0 -- table show "$made" --png "$picture"
    [ -s "$picture" ] || { echo "FAIL --png p\\xff\\xfe.png: not written: $(ls -b)"; fail=1; }
    printf '1\n2\n3\n' > "$csv"
    row "from-csv from a name that is not UTF-8" 0 -- table from-csv "$csv" -o "$made"
    local err
    err=$("$ddsctl" table show $'gone\xff.table' 2>&1 >/dev/null)
    case $err in
        *'gone\xFF.table'*) echo "ok   a missing name shown byte for byte: $err" ;;
        *) echo "FAIL a missing name shown byte for byte: $err"; fail=1 ;;
    esac
    rm -f "$made" "$picture" "$csv"
}
export -f row byte_names
export ddsctl

if [ "$mode" = tmpfs ]; then
    [ "$(id -u)" = 0 ] && unshare --mount true 2>/dev/null || { echo "SKIP: a full tmpfs of its own needs a mount namespace (root)"; exit 77; }
    exec unshare --mount bash -c '
        set -u
        ddsctl=$1 work=$2
        cd "$work"
        mkdir full
        mount -t tmpfs -o size=256k tmpfs full || exit 77
        cp t.table full/keep.table && cp t.table keep.copy
        printf "hz,old\n" > full/keep.csv && cp full/keep.csv csv.copy
        dd if=/dev/zero of=full/filler bs=4k 2> /dev/null # until the tmpfs is full
        fail=0
        "$ddsctl" table make "x<pi ? 1 : 0" -o full/keep.table 2> err; code=$?
        [ $code = 3 ] && cmp -s full/keep.table keep.copy && grep -q "full/keep.table" err ||
            { echo "FAIL table on a full tmpfs: exit $code, $(cat err)"; fail=1; }
        "$ddsctl" response analyse cap.wav --log sweep.jsonl -o full/keep.csv > /dev/null 2> err; code=$?
        [ $code = 3 ] && cmp -s full/keep.csv csv.copy ||
            { echo "FAIL CSV on a full tmpfs: exit $code, $(cat err)"; fail=1; }
        left=$(ls -A full | grep "^\." || true)
        [ -z "$left" ] || { echo "FAIL temporary files left on the tmpfs: $left"; fail=1; }
        mkdir names readonly
        mount -t tmpfs -o size=1m tmpfs names && mount -t tmpfs -o ro tmpfs readonly || exit 77
        cp t.table readonly.copy
        (cd names && byte_names)
        row "-o in a read-only folder" 3 -- table make "sin(x)" -o readonly/t.table
        row "response CSV in a read-only folder" 3 -- response analyse cap.wav --log sweep.jsonl -o readonly/r.csv
        [ $fail = 0 ] && echo "full tmpfs ok"
        exit $fail' outputs "$ddsctl" "$work"
fi

row "table to /dev/full" 3 -- table make 'sin(x)' -o /dev/full
row "-o in a folder that does not exist" 3 -- table make 'sin(x)' -o no/such/folder/t.table
row "-o names a folder" 3 -- table make 'sin(x)' -o .
row "response PNG in a folder that does not exist" 3 -- "${analyse[@]}" --png no/such/folder/r.png
mkdir readonly && chmod 555 readonly
if touch readonly/probe 2>/dev/null; then
    echo "note -o in a read-only folder: root writes there anyway; the tmpfs run mounts one read-only"
else
    row "-o in a read-only folder" 3 -- table make 'sin(x)' -o readonly/t.table
fi
chmod 755 readonly && rm -rf readonly
if (: > $'\xff') 2>/dev/null; then
    rm -f $'\xff'
    byte_names
else
    echo "note this filesystem refuses names that are not UTF-8: the tmpfs run has the byte-name rows"
fi
row "table to stdout on /dev/full" 3 full-stdout -- table make 'sin(x)' -o -
row "table picture to /dev/full" 3 -- table show t.table --png /dev/full
row "response CSV to /dev/full" 3 -- "${analyse[@]}" -o /dev/full
row "response PNG to /dev/full" 3 -- "${analyse[@]}" --png /dev/full
row "response SVG to /dev/full" 3 -- "${analyse[@]}" --svg /dev/full

cp t.table keep.table && cp t.table keep.copy
printf 'hz,old\n' > keep.csv && cp keep.csv csv.copy
printf 'not a png\n' > keep.png && cp keep.png png.copy
row "table under ulimit -f 0" 3 ulimit -- table make 'x<pi ? 1 : 0' -o keep.table
kept "table under ulimit -f 0" keep.table keep.copy
row "response CSV under ulimit -f 0" 3 ulimit -- "${analyse[@]}" -o keep.csv
kept "response CSV under ulimit -f 0" keep.csv csv.copy
row "response PNG under ulimit -f 0" 3 ulimit -- "${analyse[@]}" --png keep.png
kept "response PNG under ulimit -f 0" keep.png png.copy
nothing_left . "ulimit -f 0"

cp sweep.jsonl log.copy && cp cap.wav wav.copy && cp x.csv x.copy
ln -s x.csv x-link.csv
row "-o is the --log input" 2 -- "${analyse[@]}" -o sweep.jsonl
kept "-o is the --log input" sweep.jsonl log.copy
row "--png is the recording" 2 -- "${analyse[@]}" --png cap.wav
kept "--png is the recording" cap.wav wav.copy
row "-o and --svg on one file" 2 -- "${analyse[@]}" -o both.out --svg both.out
[ -e both.out ] && { echo "FAIL -o and --svg on one file: both.out written"; fail=1; }
row "from-csv onto its input" 2 -- table from-csv x.csv -o x.csv
row "from-csv onto its input through a link" 2 -- table from-csv x.csv -o x-link.csv
kept "from-csv onto its input" x.csv x.copy

# A write that works replaces the old file whole, its mode kept.
chmod 640 keep.table
row "table replaced" 0 -- table make 'x<pi ? 1 : 0' -o keep.table
[ "$(stat -c %a keep.table)" = 640 ] || { echo "FAIL table replaced: mode $(stat -c %a keep.table)"; fail=1; }
[ "$(head -1 keep.table)" = 255 ] && [ "$(wc -l < keep.table)" = 128 ] || { echo "FAIL table replaced: content"; fail=1; }
nothing_left . "table replaced"

[ $fail = 0 ] && echo "outputs ok"
exit $fail
