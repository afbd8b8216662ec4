# Sourced by the Wine COM port tests: a Wine prefix of the test's own, and its COM ports mapped
# to pseudo-terminals (HKLM\Software\Wine\Ports maps COMn to a device path).
#   . wine_ports.sh; start_port_test WORK_DIR; ... map_wine_ports COM7 COM8 ...
# map_wine_ports runs inside the pty_capture nest, each port's pseudo-terminal in ${PORT}_PTY.

# WORK_DIR made afresh, with pty_capture built in it, and a Wine prefix of the test's own. The
# prefix lives in WORK_DIR/prefix and goes with the run (about 1.2 GB); what the ports
# received stays in WORK_DIR. The port mapping is read when Wine's devices are made.
start_port_test() {
  rm -rf "$1"
  mkdir -p "$1"
  cc -O2 -o "$1/pty_capture" "$(dirname "${BASH_SOURCE[0]}")/pty_capture.c"
  export WINEPREFIX=$1/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  trap 'wineserver -k >/dev/null 2>&1 || true; wineserver -w >/dev/null 2>&1 || true; rm -rf "$WINEPREFIX"' EXIT
  wineboot -i >/dev/null 2>&1
}

# Maps each PORT to its pseudo-terminal, starts Wine afresh so that it makes them, and returns
# once every port's link names its own pseudo-terminal, in a persistent server that the
# programs run next share. Nothing here leans on timing: Wine makes its COM ports (the links in
# dosdevices) only when it starts, in a service beside the first program, so a program started
# at once could look for its port before it was made; and a server that is going away would meet
# the next step. Each step's result is checked.
map_wine_ports() {
  local port pty link i
  wineserver -k >/dev/null 2>&1; wineserver -w; wineserver -p >/dev/null 2>&1
  for port in "$@"; do
    pty=${port}_PTY
    wine reg add "HKLM\\Software\\Wine\\Ports" /v "$port" /d "${!pty}" /f >/dev/null 2>&1 &&
      wine reg query "HKLM\\Software\\Wine\\Ports" /v "$port" 2>/dev/null | tr -d "\r" | grep -qw "${!pty}" ||
      { echo "could not map $port to ${!pty}"; return 1; }
  done
  wineserver -k >/dev/null 2>&1; wineserver -w
  # A link left by an earlier session names a pseudo-terminal that may be another's now.
  for port in "$@"; do rm -f "$WINEPREFIX/dosdevices/${port,,}"; done
  wineserver -p >/dev/null 2>&1
  wine cmd /c exit >/dev/null 2>&1 || { echo "Wine would not start"; return 1; }
  for port in "$@"; do
    pty=${port}_PTY link="$WINEPREFIX/dosdevices/${port,,}"
    for i in $(seq 1200); do
      [ "$(readlink "$link" 2>/dev/null)" = "${!pty}" ] && break
      sleep 0.1
    done
    [ "$(readlink "$link" 2>/dev/null)" = "${!pty}" ] ||
      { echo "Wine made no $port for ${!pty} in 120 s (its link: $(readlink "$link" 2>&1))"; return 1; }
  done
}
export -f map_wine_ports
