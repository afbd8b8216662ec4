#!/usr/bin/env bash
# halvedo-send.exe interrupted under Wine while its second line is held at a COM port by the
# device's XOFF (the ports are pseudo-terminals, as in wine_com_port_test.sh; Wine turns a
# SIGINT into the program's Ctrl-C). Each step waits for what the one before made, never for a
# time: the device sends XOFF once the first bytes of line 2 have come (so line 2 is in
# com_send), and sends XON only when the test tells it. On COM12 a first Ctrl-C says that it
# finishes the line in flight and waits for it; a second, sent once that notice is out, ends
# the program with STATUS_CONTROL_C_EXIT while the line is still held, the first line's result
# already on standard error. On COM13 it is interrupted once: the line is released once the
# notice is out, finished, and then it says where it stopped.
#   wine_interrupt_test.sh HALVEDO_SEND_EXE WORK_DIR
set -euo pipefail
exe=$1
work=$2
. "$(dirname "$0")/wine_ports.sh"
start_port_test "$work"

first_line='before the XOFF'
printf '%s\n%s\nnot sent\n' "$first_line" "$(head -c 200000 /dev/zero | tr '\0' h)" >"$work/held_input"

# Inside the devices: each run's program found by a mark in its environment (a 64-bit one is
# no child of the shell), interrupted once its line 2 is held. The mark names this test's own
# run (its process and folder), so that no other run of it on the machine, of this build or
# another, is found and interrupted in its place. A wait that runs out (two minutes, past the
# write time-out) goes on to the next step, and the checks below fail it.
ports='
  map_wine_ports COM12 COM13 || exit 1
  program_of() {  # the pid of the halvedo-send.exe whose environment holds MARK
    local d
    for d in /proc/[0-9]*; do
      { tr "\0" "\n" <"$d/environ"; } 2>/dev/null | grep -Fqx "HALVEDO_INTERRUPT_RUN=$1" || continue
      { tr "\0" "\n" <"$d/cmdline"; } 2>/dev/null | head -1 | grep -qi "halvedo-send.exe$" && { echo "${d#/proc/}"; return; }
    done
  }
  running() { [ -d "/proc/$1" ] && ! grep -q "^[0-9]* (.*) Z" "/proc/$1/stat" 2>/dev/null; }
  until_there() {  # COMMAND...: true once the command is, false after two minutes
    local i
    for i in $(seq 1200); do "$@" && return 0; sleep 0.1; done
    return 1
  }
  said() { grep -q "$2" "$work/$1.err"; }  # NAME TEXT: the run said TEXT on standard error
  interrupt() {  # NAME PORT COUNT: runs NAME, sends COUNT SIGINTs while line 2 is held
    local name=$1 port=$2 count=$3 i pid launcher status=0
    HALVEDO_INTERRUPT_RUN=$run:$name API_COM_PORT=$port API_COM_FLOW=xonxoff API_COM_WRITE_TIMEOUT=60000 \
      wine "$exe" <"$work/held_input" 2>"$work/$name.err" &
    launcher=$!
    until_there test -e "$work/$name.wire.held" || echo "$name: line 2 was never held"
    pid=$(program_of "$run:$name")
    if [ -n "$pid" ]; then
      for i in $(seq "$count"); do
        # Each Ctrl-C once the one before has been taken: two pending SIGINTs would be one.
        [ "$i" -eq 1 ] || until_there said "$name" "interrupted: finishing" || echo "$name: no notice"
        kill -INT "$pid"
      done
      date +%s.%N >"$work/$name.interrupted"
      # Once: the line goes on when the notice is out. Twice: only once the program has ended.
      [ "$count" -gt 1 ] || until_there said "$name" "interrupted: finishing" || echo "$name: no notice"
      [ "$count" -gt 1 ] || touch "$work/$name.wire.release"
      until_there eval "! running $pid" || echo "$name: still running"
      date +%s.%N >"$work/$name.ended"
    else
      echo "$name: no halvedo-send.exe process found"
    fi
    touch "$work/$name.wire.release"
    wait "$launcher" || status=$?
    echo $status >"$work/$name.status"
  }
  interrupt twice COM12 2 && interrupt once COM13 1
'
# The device's XOFF comes after line 1 and the first bytes of line 2.
xoff_after=$((162 + ${#first_line} + 1))
run="$$ $work"
export exe work run
"$work/pty_capture" --as COM12_PTY --xoff-until $xoff_after "$work/twice.wire" \
  "$work/pty_capture" --as COM13_PTY --xoff-until $xoff_after "$work/once.wire" \
  bash -c "$ports"

nl=$'\r'  # Windows' C run time ends each line of standard error with CR LF
control_c=$((0xC000013A & 0xFF))  # the low byte of the exit code, as Wine's exit status keeps it
failed=0
fail() { echo "FAIL $*"; failed=1; }
# What the first Ctrl-C says at once while line 2 is held at the port.
finishing="halvedo-send: interrupted: finishing line 2; interrupt again to stop at once (the line may then be cut short)$nl"
took() { paste "$work/$1.ended" "$work/$1.interrupted" | awk '{ printf "%.1f", $1 - $2 }'; }

# Twice: ended by the second Ctrl-C while the port still held line 2 (released only after the
# end), with the first line's result and the notice on standard error, and no word of line 2's.
status=$(cat "$work/twice.status")
seconds=$(took twice)
if [ "$status" != "$control_c" ]; then
  fail "twice: exit status $status, expected $control_c; standard error:"
  cat "$work/twice.err"
elif [ "$(cat "$work/twice.err")" != "line 1: result 177$nl
$finishing" ]; then
  fail "twice: standard error holds $(od -c "$work/twice.err" | head -12), expected the first line's result and that line 2 was being finished"
elif [ "$(wc -c <"$work/twice.wire")" -ge $((177 + 200162)) ]; then
  fail "twice: the port received all of line 2 ($(wc -c <"$work/twice.wire") bytes) before the program ended"
else
  echo "ok   twice: ended $seconds s after the second Ctrl-C with line 2 held, status $status, with line 1's result and the first Ctrl-C's word on standard error"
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
