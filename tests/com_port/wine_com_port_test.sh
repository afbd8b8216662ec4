#!/usr/bin/env bash
# A Wine COM port mapped to a pseudo-terminal (HKLM\Software\Wine\Ports maps COMn to a device
# path) receives the exact framed lines that halvedo-send.exe sends through api_com.dll, at the
# rate API_COM_BAUD names; and a port that takes nothing times out.
#   wine_com_port_test.sh HALVEDO_SEND_EXE WORK_DIR
set -euo pipefail
exe=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$work"
mkdir -p "$work"
cc -O2 -o "$work/pty_capture" "$here/pty_capture.c"

# A prefix of this test's own: the port mapping is read when Wine's devices are made.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i >/dev/null 2>&1

"$work/pty_capture" "$work/received" bash -c '
  wine reg add "HKLM\\Software\\Wine\\Ports" /v COM7 /d "$PTY_SLAVE" /f >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1; wineserver -w
  API_COM_PORT=COM7 API_COM_BAUD=19200 wine "$0" "first line" "line feed:
inside" "ends in spaces  "' "$exe" 2>"$work/stderr" || {
  echo "halvedo-send.exe failed:"; cat "$work/stderr"; exit 1; }

fill=$(printf '%160s' '')
printf '\r\nfirst line%s\r\nline feed:\ninside%s\r\nends in spaces  %s' "$fill" "$fill" "$fill" >"$work/expected"
if cmp "$work/expected" "$work/received"; then
  echo "COM7 received the $(wc -c <"$work/received") bytes of 3 framed lines exactly"
  cat "$work/stderr"
else
  echo "COM7 received other bytes:"; od -c "$work/received" | head -20
  exit 1
fi
baud=$(cat "$work/received.baud")
if [ "$baud" != 19200 ]; then
  echo "COM7 was left at $baud baud; API_COM_BAUD asked for 19200"
  exit 1
fi
echo "COM7 was set to 19200 baud"

# A device that takes nothing: the call gives up after API_COM_WRITE_TIMEOUT instead of hanging.
head -c 1048576 /dev/zero | tr '\0' x >"$work/big"
echo >>"$work/big"
status=0
"$work/pty_capture" --stall "$work/stalled" bash -c '
  wine reg add "HKLM\\Software\\Wine\\Ports" /v COM7 /d "$PTY_SLAVE" /f >/dev/null 2>&1
  wineserver -k >/dev/null 2>&1; wineserver -w
  API_COM_PORT=COM7 API_COM_WRITE_TIMEOUT=500 wine "$0" <"$1"' "$exe" "$work/big" 2>"$work/stalled.err" ||
  status=$?
if [ "$status" -ne 1 ] || ! grep -q "line 1: result -5" "$work/stalled.err"; then
  echo "A stalled COM7: exit status $status, expected 1 with result -5:"; cat "$work/stalled.err"; exit 1
fi
echo "A stalled COM7 timed out: $(grep -o 'line 1: result -5.*' "$work/stalled.err")"

