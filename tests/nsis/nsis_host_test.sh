#!/usr/bin/env bash
# The NSIS code of the integrator's guide in an installer (readme_nsis_code checks that it is): built with
# makensis around the 32-bit Halvedo.dll and the reference api_com.dll, run silently under Wine;
# its lines go to standard output.
#   nsis_host_test.sh SOURCE_DIR BUILD_DIR WORK_DIR EMULATOR
set -euo pipefail
source=$1 build=$2 work=$3 emulator=$4
rm -rf "$work"
mkdir -p "$work"

# File takes Halvedo.dll and api_com.dll from the folder makensis runs in.
(cd "$build" && makensis -NOCD -V2 -DOUT="$work/nsis_host.exe" "$source/tests/nsis/nsis_host.nsi")
unset API_COM_PORT API_COM_BAUD
(cd "$work" && "$emulator" ./nsis_host.exe /S >"$work/out" 2>"$work/err")
fill=$(printf '%160s' '')
printf '\r\nabc%s\r\n%s' "$fill" "$fill" >"$work/expected"
results=$(cat "$work/results.txt" 2>/dev/null || echo "no results.txt")
# abc's result; "error" for the call with both modules freed; the empty text's result; the
# freed DLLs deleted.
if [ "$results" != "165 error 162 deleted" ]; then
  echo "FAIL: the installer's results: $results, expected 165 error 162 deleted"; cat "$work/err"; exit 1
fi
cmp "$work/expected" "$work/out" || { echo "FAIL: other bytes"; od -c "$work/out" | head; exit 1; }
echo "ok   the installer sent 2 lines and freed both modules, results $results"
