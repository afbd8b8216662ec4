#!/usr/bin/env bash
# halvedo-send.exe interrupted under Wine while its second line is held at a COM port by the
# device's XOFF (the ports are pseudo-terminals, as in wine_com_port_test.sh; Wine turns a
# SIGINT into the program's Ctrl-C). COM12 holds the line 30 s: a first Ctrl-C says at once
# that it finishes the line in flight and waits for it, a second ends the program at once with
# STATUS_CONTROL_C_EXIT, long before the XON, the first line's result already on standard
# error. COM13 holds it 10 s (time enough to find the program on a loaded machine) and is
# interrupted once: the line is finished at the XON, then it says where it stopped.
#   wine_interrupt_test.sh HALVEDO_SEND_EXE WORK_DIR
set -euo pipefail
exe=$1
work=$2
. "$(dirname "$0")/wine_ports.sh"
start_port_test "$work"

first_line='before the XOFF'
printf '%s\n%s\nnot sent\n' "$first_line" "$(head -c 200000 /dev/zero | tr '\0' h)" >"$work/held_input"

# Inside the devices: each run's program found by a mark in its environment (a 64-bit one is
# no child of the shell), interrupted once its first line's result is out, then timed.
ports='
  map_wine_ports COM12 COM13 || exit 1
  program_of() {  # the pid of the halvedo-send.exe whose environment holds MARK
    local d
    for d in /proc/[0-9]*; do
      { tr "\0" "\n" <"$d/environ"; } 2>/dev/null | grep -qx "HALVEDO_INTERRUPT_RUN=$1" || continue
      { tr "\0" "\n" <"$d/cmdline"; } 2>/dev/null | head -1 | grep -qi "halvedo-send.exe$" && { echo "${d#/proc/}"; return; }
    done
  }
  running() { [ -d "/proc/$1" ] && ! grep -q "^[0-9]* (.*) Z" "/proc/$1/stat" 2>/dev/null; }
  interrupt() {  # NAME PORT HOLD COUNT: runs NAME, sends COUNT SIGINTs while line 2 is held
    local name=$1 port=$2 count=$4 i pid launcher status=0
    HALVEDO_INTERRUPT_RUN=$name API_COM_PORT=$port API_COM_FLOW=xonxoff API_COM_WRITE_TIMEOUT=60000 \
      wine "$exe" <"$work/held_input" 2>"$work/$name.err" &
    launcher=$!
    for i in $(seq 600); do grep -q "line 1: result" "$work/$name.err" && break; sleep 0.1; done
    sleep 1  # line 2 is held by the XOFF by now
    pid=$(program_of "$name")
    [ -n "$pid" ] || { echo "$name: no halvedo-send.exe process found"; return 1; }
    for i in $(seq "$count"); do
      [ "$i" -eq 1 ] || sleep 0.5
      kill -INT "$pid"
    done
    date +%s.%N >"$work/$name.interrupted"
    for i in $(seq 1200); do running "$pid" || break; sleep 0.05; done
    date +%s.%N >"$work/$name.ended"
    wait "$launcher" || status=$?
    echo $status >"$work/$name.status"
  }
  interrupt twice COM12 30000 2 && interrupt once COM13 10000 1
'
xoff_after=$((162 + ${#first_line}))
export exe work
"$work/pty_capture" --as COM12_PTY --xoff-after $xoff_after 30000 "$work/twice.wire" \
  "$work/pty_capture" --as COM13_PTY --xoff-after $xoff_after 10000 "$work/once.wire" \
  bash -c "$ports"

nl=$'\r'  # Windows' C run time ends each line of standard error with CR LF
control_c=$((0xC000013A & 0xFF))  # the low byte of the exit code, as Wine's exit status keeps it
failed=0
fail() { echo "FAIL $*"; failed=1; }
# What the first Ctrl-C says at once while line 2 is held at the port.
finishing="halvedo-send: interrupted: finishing line 2; interrupt again to stop at once (the line may then be cut short)$nl"
took() { paste "$work/$1.ended" "$work/$1.interrupted" | awk '{ printf "%.1f", $1 - $2 }'; }

# Twice: ended within a second of the second Ctrl-C, by the default action.
status=$(cat "$work/twice.status")
seconds=$(took twice)
if [ "$status" != "$control_c" ] || awk -v s="$seconds" 'BEGIN { exit !(s > 1) }'; then
  fail "twice: exit status $status, expected $control_c within a second of the second Ctrl-C; it took $seconds s"
elif [ "$(cat "$work/twice.err")" != "line 1: result 177$nl
$finishing" ]; then
  fail "twice: standard error holds $(od -c "$work/twice.err" | head -12), expected the first line's result and that line 2 was being finished"
else
  echo "ok   twice: ended $seconds s after the second Ctrl-C, status $status, with line 1's result and the first Ctrl-C's word on standard error"
fi

# Once: line 2 finished at the XON, then the report and STATUS_CONTROL_C_EXIT.
status=$(cat "$work/once.status")
printf '\r\n%s%160s\r\n%s%160s' "$first_line" '' "$(head -c 200000 /dev/zero | tr '\0' h)" '' >"$work/once.expected"
expected="line 1: result 177$nl
$finishing
line 2: result 200162$nl
halvedo-send: interrupted after line 2: 9 bytes read from line 3 on were not sent, and the rest of standard input was not read$nl"
if [ "$status" != "$control_c" ] || ! cmp -s "$work/once.expected" "$work/once.wire" ||
   [ "$(cat "$work/once.err")" != "$expected" ]; then
  fail "once: exit status $status, expected $control_c; the port received $(wc -c <"$work/once.wire") bytes, expected $(wc -c <"$work/once.expected"); standard error:"
  cat "$work/once.err"
else
  echo "ok   once: line 2 finished at the XON, then the report; status $status"
fi
exit $failed
