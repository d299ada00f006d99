#!/bin/sh
# Starts a 64-bit simulator on a private directory, runs the 32-bit program
# against it (through run32), then checks what the card received.
# usage: run_platform32.sh SIMD SIMCTL RUN32 PROGRAM
set -u
simd=$1 simctl=$2 run32=$3 prog=$4
dir=$(mktemp -d /tmp/dq4410-test32-XXXXXX) || exit 1
out=$dir.out
"$simd" --dir "$dir" --cards 2 >"$out" &
pid=$!
cleanup() {
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    rm -rf "$dir" "$out"
}
trap cleanup EXIT
i=0
until grep -q '^ready$' "$out" 2>/dev/null; do
    i=$((i + 1))
    if [ "$i" -gt 200 ] || ! kill -0 "$pid" 2>/dev/null; then
        echo "dq4410-simd did not get ready"
        exit 1
    fi
    sleep 0.1
done

DQ4410_DEVICE_DIR=$dir "$run32" "$prog"
rc=$?
[ "$rc" -eq 0 ] || exit "$rc"

fail=0
expect() {  # expect WHAT COMMAND-OUTPUT PATTERN
    if printf '%s\n' "$2" | grep -qx "$3"; then
        echo "ok: $1"
    else
        echo "FAILED: $1"
        printf '%s\n' "$2"
        fail=1
    fi
}
packets=$("$simctl" --dir "$dir" packets 0)
zeros507=$(printf '%01014d' 0)
zeros509=$(printf '%01018d' 0)
expect "power-up packet from the 32-bit library" "$packets" "1 011f001000$zeros507"
expect "command packet byte-exact" "$packets" "0 7e3233"
expect "output packet byte-exact" "$packets" "1 7e20${zeros509}5a"
state=$("$simctl" --dir "$dir" state 0)
expect "interface setting, low 16 bits" "$state" '.*"interface":515,.*'
# The close reaches the simulator as a hang-up; give it a moment.
i=0
while [ "$i" -lt 100 ]; do
    state=$("$simctl" --dir "$dir" state 0)
    printf '%s\n' "$state" | grep -q '"sessions":0,' && break
    i=$((i + 1))
    sleep 0.1
done
expect "session closed" "$state" '.*"sessions":0,.*'
exit $fail
