#!/usr/bin/env bash
# The Linux install as its users meet it: cmake --install into a prefix, then a project of
# someone else's built against it with find_package(Halvedo), a C program built with
# pkg-config, the Python ctypes example and the installed halvedo-send, each sending a line
# that must arrive exactly on standard output (the reference api_com's sink).
#   installed_package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
unset API_COM_PORT API_COM_BAUD

# The versioned names: the soname hosts load, the file it names, the link-time name.
[ "$(readlink "$prefix/lib/libHalvedo.so")" = libHalvedo.so.1 ] &&
  [ "$(readlink "$prefix/lib/libHalvedo.so.1")" = libHalvedo.so.1.0.0 ] &&
  [ -f "$prefix/lib/libHalvedo.so.1.0.0" ] ||
  { echo "FAIL: libHalvedo.so -> libHalvedo.so.1 -> libHalvedo.so.1.0.0 not installed"; ls -l "$prefix/lib"; exit 1; }
echo "ok   libHalvedo.so -> libHalvedo.so.1 -> libHalvedo.so.1.0.0"

expect() {  # expect NAME TEXT COMMAND...: the command sends TEXT as one line
  local name=$1 text=$2
  shift 2
  printf '\r\n%s%160s' "$text" '' >"$work/$name.expected"
  if ! "$@" >"$work/$name.out" 2>"$work/$name.err"; then
    echo "FAIL $name: exit status $?"; cat "$work/$name.err"; exit 1
  fi
  cmp "$work/$name.expected" "$work/$name.out" || { echo "FAIL $name: other bytes"; exit 1; }
  echo "ok   $name: $(cat "$work/$name.err")"
}

cmake -S "$source/tests/package/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLES="$source/examples" >/dev/null
cmake --build "$work/consumer" >/dev/null
expect find_package "via find_package" "$work/consumer/send_line" "via find_package"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -o "$work/send_line_pc" "$source/examples/c/send_line.c" $(pkg-config --cflags --libs halvedo)
expect pkg_config "via pkg-config" env LD_LIBRARY_PATH="$prefix/lib" "$work/send_line_pc" "via pkg-config"

cc -o "$work/load_at_run_time" "$source/examples/c/load_at_run_time.c" -I"$prefix/include" -ldl
expect dlopen "loaded at run time" "$work/load_at_run_time" "loaded at run time" "$prefix/lib/libHalvedo.so.1"

if command -v python3 >/dev/null; then
  expect ctypes "from Python" python3 "$source/examples/python/send_line.py" "from Python" \
    "$prefix/lib/libHalvedo.so.1"
else
  echo "FAIL ctypes: no python3"; exit 1
fi

expect halvedo_send "installed halvedo-send" "$prefix/bin/halvedo-send" "installed halvedo-send"
