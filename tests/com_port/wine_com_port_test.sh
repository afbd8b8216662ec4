#!/usr/bin/env bash
# Wine COM ports mapped to pseudo-terminals (HKLM\Software\Wine\Ports maps COMn to a device
# path) and halvedo-send.exe sending through api_com.dll: COM7 receives the exact framed lines
# at the rate and frame asked for, each call drained; COM8 takes nothing and the call times out;
# COM9, COM10 and COM11 are printers that send XOFF once a line has come and XON a few seconds
# later: with API_COM_FLOW=xonxoff the output is held and then released whole, with none it
# stops nothing, and held longer than the write time-out the line is given up and what the
# port still held of it is dropped.
#   wine_com_port_test.sh HALVEDO_SEND_EXE WORK_DIR
set -euo pipefail
exe=$1
work=$2
. "$(dirname "$0")/wine_ports.sh"
start_port_test "$work"

fill=$(printf '%160s' '')
first_line='before the XOFF'
printf '%s\n%s\n' "$first_line" "$(head -c 200000 /dev/zero | tr '\0' h)" >"$work/held_input"
head -c 1048576 /dev/zero | tr '\0' x >"$work/big"
echo >>"$work/big"

# Inside the five devices: the ports mapped, then the programs run in that one Wine session.
ports='
  map_wine_ports COM7 COM8 COM9 COM10 COM11 || exit 1
  run() {  # NAME, then the command; its status into NAME.status
    local name=$1; shift
    local status=0
    "$@" 2>"$work/$name.err" || status=$?
    echo $status >"$work/$name.status" || { echo "could not record $name'"'"'s status"; exit 1; }
  }
  run com7 env API_COM_PORT=COM7 API_COM_BAUD=19200 API_COM_FRAME=8N2 API_COM_DRAIN=1 wine "$exe" "first line" "line feed:
inside" "ends in spaces  "
  run com8 env API_COM_PORT=COM8 API_COM_WRITE_TIMEOUT=500 wine "$exe" <"$work/big"
  run com9 env API_COM_PORT=COM9 API_COM_FLOW=xonxoff wine "$exe" <"$work/held_input"
  run com10 env API_COM_PORT=COM10 API_COM_FLOW=none wine "$exe" <"$work/held_input"
  run com11 env API_COM_PORT=COM11 API_COM_FLOW=xonxoff API_COM_WRITE_TIMEOUT=1000 wine "$exe" <"$work/held_input"
'
xoff_after=$((162 + ${#first_line}))
export exe work
"$work/pty_capture" --as COM7_PTY "$work/com7.wire" \
  "$work/pty_capture" --as COM8_PTY --stall "$work/com8.wire" \
  "$work/pty_capture" --as COM9_PTY --xoff-after $xoff_after 2000 "$work/com9.wire" \
  "$work/pty_capture" --as COM10_PTY --xoff-after $xoff_after 2000 "$work/com10.wire" \
  "$work/pty_capture" --as COM11_PTY --xoff-after $xoff_after 8000 "$work/com11.wire" \
  bash -c "$ports"

status_of() { cat "$work/$1.status"; }

# COM7: the exact lines, at the rate asked for.
printf '\r\nfirst line%s\r\nline feed:\ninside%s\r\nends in spaces  %s' "$fill" "$fill" "$fill" >"$work/com7.expected"
if [ "$(status_of com7)" != 0 ] || ! cmp -s "$work/com7.expected" "$work/com7.wire"; then
  echo "COM7: exit status $(status_of com7), expected 0 with 3 framed lines; it received:"
  od -c "$work/com7.wire" | head -20; cat "$work/com7.err"; exit 1
fi
echo "COM7 received the $(wc -c <"$work/com7.wire") bytes of 3 framed lines exactly"
cat "$work/com7.err"
baud=$(cat "$work/com7.wire.baud")
if [ "$baud" != 19200 ]; then
  echo "COM7 was left at $baud baud; API_COM_BAUD asked for 19200"
  exit 1
fi
echo "COM7 was set to 19200 baud"
# A pseudo-terminal keeps two stop bits (and no parity, whatever it is asked); Wine turns the DCB
# into these.
if ! grep -q "cstopb 1 parodd 0 crtscts 0 ixon 0 ixoff 0" "$work/com7.wire.line"; then
  echo "COM7 was left with $(cat "$work/com7.wire.line"); API_COM_FRAME=8N2 asked for two stop bits, no parity, no flow control"
  exit 1
fi
echo "COM7 was set to two stop bits, no parity, no flow control"
if ! grep -q "crtscts 0 ixon 1 ixoff 1" "$work/com9.wire.line"; then
  echo "COM9 was left with $(cat "$work/com9.wire.line"); API_COM_FLOW=xonxoff asked for IXON and IXOFF"
  exit 1
fi

# COM8, a device that takes nothing: the call gives up after API_COM_WRITE_TIMEOUT.
if [ "$(status_of com8)" -ne 1 ] || ! grep -q "line 1: result -5" "$work/com8.err"; then
  echo "A stalled COM8: exit status $(status_of com8), expected 1 with result -5:"; cat "$work/com8.err"; exit 1
fi
echo "A stalled COM8 timed out: $(grep -o 'line 1: result -5.*' "$work/com8.err")"

# COM9 and COM10: the printer's XOFF came after the first line, with the second line's 200,000
# bytes more than the pseudo-terminal holds.
printf '\r\n%s%s\r\n%s%s' "$first_line" "$fill" "$(head -c 200000 /dev/zero | tr '\0' h)" "$fill" >"$work/held.expected"
for port in com9 com10; do
  if [ "$(status_of $port)" != 0 ] || ! cmp -s "$work/held.expected" "$work/$port.wire"; then
    echo "${port^^}: exit status $(status_of $port), expected 0 with both lines whole; it received $(wc -c <"$work/$port.wire") bytes, expected $(wc -c <"$work/held.expected"):"
    cat "$work/$port.err"; exit 1
  fi
done
read -r _ com9_stopped <"$work/com9.wire.flow"
com9_after=$(sed -n 's/^after XON //p' "$work/com9.wire.flow")
if [ "$com9_stopped" != yes ] || [ "$com9_after" -eq 0 ]; then
  echo "COM9 with API_COM_FLOW=xonxoff was not held by the XOFF (output stopped: $com9_stopped, bytes after the XON: $com9_after)"
  exit 1
fi
echo "COM9 (xonxoff): the XOFF held the output, and after the XON $com9_after more bytes came; both lines whole"
read -r _ com10_stopped <"$work/com10.wire.flow"
com10_after=$(sed -n 's/^after XON //p' "$work/com10.wire.flow")
if [ "$com10_stopped" != no ] || [ "$com10_after" -ne 0 ]; then
  echo "COM10 with API_COM_FLOW=none was held by a 0x13 byte (output stopped: $com10_stopped, bytes after the XON: $com10_after)"
  exit 1
fi
echo "COM10 (none): the XOFF byte stopped nothing; both lines came before the XON"

# COM11 holds the port eight seconds, longer than API_COM_WRITE_TIMEOUT=1000: the second line is
# given up with -5, what the port still held of it is dropped (PurgeComm: the device hears the
# flush), and nothing more comes when the device takes again.
com11_flushed=$(sed -n 's/^flushed //p' "$work/com11.wire.flow")
com11_after=$(sed -n 's/^after XON //p' "$work/com11.wire.flow")
if [ "$(status_of com11)" -ne 1 ] || ! grep -q "line 2: result -5" "$work/com11.err" ||
   [ "$com11_flushed" != yes ] || [ "$com11_after" -ne 0 ]; then
  echo "COM11 held past the time-out: exit status $(status_of com11), expected 1 with line 2 -5; output flushed: $com11_flushed; bytes after the XON: $com11_after, expected 0:"
  cat "$work/com11.err"; exit 1
fi
echo "COM11 (held past the time-out): $(grep -o 'line 2: result -5' "$work/com11.err"), the port's output flushed, nothing after the XON"
