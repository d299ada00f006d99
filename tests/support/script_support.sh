# shellcheck shell=bash
# Sourced by the test scripts that check what is installed or packaged:
#   . "$(dirname "$0")/../support/script_support.sh"
#   scratch dq4410-install     # $work: a fresh directory, removed at exit
#   start_sim "$prefix/bin" "simulator"
# A failed check ends the script with "FAIL: ..." and exit status 1.

fail() { echo "FAIL: $*" >&2; exit 1; }

# scratch NAME: $work is a new /tmp/NAME-XXXXXX; at exit the simulator that
# start_sim started is stopped and $work removed.
sim_pid=""
scratch() {
  work=$(mktemp -d "/tmp/$1-XXXXXX")
  trap _scratch_cleanup EXIT
}
_scratch_cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}

# start_sim BINDIR WHAT: BINDIR's dq4410-simd with one card on $work/dev,
# 2.5 V on its channel 0, and the library pointed at it (DQ4410_DEVICE_DIR).
# WHAT names the simulator in failures.
start_sim() {
  local bin=$1 what=$2
  dev=$work/dev
  "$bin/dq4410-simd" --dir "$dev" --cards 1 >"$work/simd.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 200); do grep -q '^ready' "$work/simd.log" && break; sleep 0.05; done
  grep -q '^ready' "$work/simd.log" || { cat "$work/simd.log"; fail "$what did not start"; }
  "$bin/dq4410-simctl" --dir "$dev" set 0 ai0=dc:2.5 >/dev/null || fail "$what: dq4410-simctl"
  export DQ4410_DEVICE_DIR=$dev
}
