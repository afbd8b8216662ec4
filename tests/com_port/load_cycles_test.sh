#!/usr/bin/env bash
# Loading and unloading the library with a Wine COM port mapped to a pseudo-terminal (COM12:
# only the device namespace reaches ports above COM9): the program beside the reference
# api_com.dll (beside_reference_test.exe) counts its handles over the loads, each of which
# opens the port and sends a line.
#   load_cycles_test.sh BESIDE_REFERENCE_TEST_EXE WORK_DIR EMULATOR
set -euo pipefail
exe=$1 work=$2 emulator=$3
. "$(dirname "$0")/wine_ports.sh"
start_port_test "$work"

"$work/pty_capture" --as COM12_PTY "$work/received" bash -c '
  map_wine_ports COM12 || exit 1
  HALVEDO_TEST_COM_PORT=COM12 "$1" --gtest "$0" --gtest_filter=LoadCycles.UnloadingClosesThePortHandle' \
  "$exe" "$emulator" >"$work/log" 2>&1 || { cat "$work/log"; exit 1; }
cat "$work/log"
grep -q '^\[  PASSED  \] 1 test' "$work/log" || { echo "the load cycles with COM12 did not run"; exit 1; }
lines=$(($(wc -c <"$work/received") / 177))
[ "$lines" -eq 210 ] || { echo "COM12 received $lines lines, expected 210"; exit 1; }
echo "COM12 received the 210 lines of 210 loads"
