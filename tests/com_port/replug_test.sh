#!/usr/bin/env bash
# halvedo-send through the reference api_com to ports whose device goes while the port is idle,
# each a pseudo-terminal named by a link as /dev/serial/by-id/ names a USB adapter; on Windows
# through Wine COM ports mapped to those links (COM5, COM6, COM7):
#   replugged  the device is unplugged after the first line and plugged back under the same
#              name: every line arrives once, on the new device, and halvedo-send exits 0;
#   unplugged  the device is unplugged for good: the next line is -2 at once, far within the
#              write time-out, nothing more is sent, and the stop says that lines reported
#              sent may not have reached the device;
#   7E1        a frame a pseudo-terminal does not keep (it keeps 8 data bits and no parity):
#              -3 with nothing sent, at the first open and at the next alike;
#   held       the device holds the port while the second line waits, and is replugged 2.5 s
#              into its 3 s write time-out, the new device held too: the line sent again has
#              only what is left, so -5 comes within the one time-out.
#   replug_test.sh HALVEDO_SEND WORK_DIR [wine]
set -euo pipefail
exe=$1 work=$2 emulator=${3:-}
here=$(dirname "$0")
if [ -n "$emulator" ]; then
  . "$here/wine_ports.sh"
  start_port_test "$work"
else
  rm -rf "$work"
  mkdir -p "$work"
  cc -O2 -o "$work/pty_capture" "$here/pty_capture.c"
fi

fill=$(printf '%160s' '')
ports='
  if [ -n "$emulator" ]; then
    map_wine_ports COM5 COM6 COM7 COM8 || exit 1
    replugged=COM5 unplugged=COM6 framed=COM7 held=COM8 run=wine
  else
    replugged=$COM5_PTY unplugged=$COM6_PTY framed=$COM7_PTY held=$COM8_PTY run=
  fi
  # Writes the first line, and the others once the device has gone (and come back), as a
  # host that is idle meanwhile; the time when the line after it was written goes into WHEN.
  # The device goes once the bytes of the first line have come: a first line of another
  # length, or none, would hold it back for ever, so once halvedo-send has told another result
  # the next line goes anyway, and the wire and the results show what was wrong.
  cr=$(printf "\r")
  told() {  # the first line of NAME.err, once it is whole (Windows ends it with CR LF)
    local line
    IFS= read -r line <"$work/$1.err" 2>/dev/null && echo "${line%"$cr"}"
  }
  feed() {  # NAME, and what the device does before the second line: replugged or held
    echo "first line"
    until [ -e "$work/$1.wire.${2:-replugged}" ] ||
          { said=$(told "$1") && [ "$said" != "line 1: result $first_line" ]; }; do sleep 0.05; done
    date +%s%N >"$work/$1.when"
    echo "second line"
    echo "third line"
  }
  run() {  # NAME, then the command; its status into NAME.status and when it ended into NAME.end
    local name=$1; shift
    local status=0
    "$@" 2>"$work/$name.err" || status=$?
    date +%s%N >"$work/$name.end"
    echo $status >"$work/$name.status"
  }
  feed replugged | run replugged env API_COM_PORT=$replugged $run "$exe"
  feed unplugged | run unplugged env API_COM_PORT=$unplugged API_COM_WRITE_TIMEOUT=60000 $run "$exe"
  feed held held | run held env API_COM_PORT=$held API_COM_WRITE_TIMEOUT=3000 $run "$exe"
  run framed env API_COM_PORT=$framed API_COM_FRAME=7E1 $run "$exe" "7E1"
  run framed_again env API_COM_PORT=$framed API_COM_FRAME=7E1 $run "$exe" "7E1 again"
'
first_line=$((2 + 10 + 160))
export exe work emulator first_line
"$work/pty_capture" --as COM5_PTY --replug-after $first_line "$work/replugged.link" "$work/replugged.wire" \
  "$work/pty_capture" --as COM6_PTY --unplug-after $first_line "$work/unplugged.link" "$work/unplugged.wire" \
  "$work/pty_capture" --as COM7_PTY "$work/framed.wire" \
  "$work/pty_capture" --as COM8_PTY --held-replug-after $first_line 2500 "$work/held.link" "$work/held.wire" \
  bash -c "$ports"

status_of() { cat "$work/$1.status"; }

printf '\r\nfirst line%s\r\nsecond line%s\r\nthird line%s' "$fill" "$fill" "$fill" >"$work/replugged.expected"
if [ "$(status_of replugged)" != 0 ] || ! cmp -s "$work/replugged.expected" "$work/replugged.wire"; then
  echo "Replugged: exit status $(status_of replugged), expected 0 with each of 3 lines once; the devices received:"
  od -c "$work/replugged.wire" | head -30; cat "$work/replugged.err"; exit 1
fi
echo "Replugged: each of the 3 lines arrived once, halvedo-send exited 0"

printf '\r\nfirst line%s' "$fill" >"$work/unplugged.expected"
waited_ms=$((($(cat "$work/unplugged.end") - $(cat "$work/unplugged.when")) / 1000000))
# Line 1 was reported sent, and the device went with whatever of it the port still held: the
# stop says so.
reported="stopped at line 2: .*; the lines reported sent may not all have reached the device, unless API_COM_DRAIN=1 on a port that reports its queue"
if [ "$(status_of unplugged)" != 1 ] || ! grep -q "^line 2: result -2" "$work/unplugged.err" ||
   ! grep -q "$reported" "$work/unplugged.err" ||
   ! cmp -s "$work/unplugged.expected" "$work/unplugged.wire" || [ "$waited_ms" -ge 30000 ]; then
  echo "Unplugged for good: exit status $(status_of unplugged) after $waited_ms ms, expected 1 with line 2 -2 well within the write time-out of 60000 ms:"
  cat "$work/unplugged.err"; od -c "$work/unplugged.wire" | head; exit 1
fi
echo "Unplugged for good: $(grep -o '^line 2: result -2' "$work/unplugged.err"), $waited_ms ms after the line was written"

waited_ms=$((($(cat "$work/held.end") - $(cat "$work/held.when")) / 1000000))
if [ "$(status_of held)" != 1 ] ||
   ! grep -q "^line 2: result -5: .*(opened again after a write to it failed: " "$work/held.err" ||
   [ "$waited_ms" -ge 3600 ]; then
  echo "Held, replugged 2.5 s into a 3 s time-out and held again: exit status $(status_of held) after $waited_ms ms, expected 1 with line 2 -5 (opened again) within 3600 ms:"
  cat "$work/held.err"; exit 1
fi
echo "Held and replugged: $(grep -o '^line 2: result -5' "$work/held.err"), $waited_ms ms after the line was written"

for run in framed framed_again; do
  if [ "$(status_of $run)" != 1 ] ||
     ! grep -q "^line 1: result -3: .* did not keep the line settings: asked for 7E1, the port kept 8N1" "$work/$run.err"; then
    echo "API_COM_FRAME=7E1 on a pseudo-terminal ($run): exit status $(status_of $run), expected 1 with -3 and what the port kept:"
    cat "$work/$run.err"; exit 1
  fi
done
if [ -s "$work/framed.wire" ]; then
  echo "API_COM_FRAME=7E1 on a pseudo-terminal: $(wc -c <"$work/framed.wire") bytes reached the device, expected none"
  exit 1
fi
echo "API_COM_FRAME=7E1 on a pseudo-terminal: -3 at both opens, nothing sent"
