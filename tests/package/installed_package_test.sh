#!/usr/bin/env bash
# The Linux install as its users meet it: cmake --install into a prefix (the reference
# libapi_com.so apart, where no program finds it by itself), then a project of someone else's
# built against it with find_package(Halvedo), a C program built with pkg-config, the Python
# ctypes example, the integrator's guide's Python code (without the development link, with the
# loader's path the guide gives) and the installed halvedo-try (with a
# device's libapi_com.so on the loader's path too, and through a symbolic link), each sending a
# line that must arrive exactly on standard output (the reference api_com's sink); and the
# installed halvedo-send and a pkg-config program with a device's own libapi_com.so on the
# loader's path, which they use.
#   installed_package_test.sh BUILD_DIR SOURCE_DIR WORK_DIR GUIDE
# GUIDE is the file with the integrators' code blocks (docs/integrating.md).
set -euo pipefail
build=$1 source=$2 work=$3 guide=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
# The library folder the build installs to: lib, or Debian's multiarch lib/x86_64-linux-gnu.
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
# A relative prefix is the folder cmake --install runs in; the .pc names it absolute and plain.
(cd "$work" && cmake --install "$build" --prefix prefix/../prefix >/dev/null)
pc_paths() {  # pc_paths FOLDER VARIABLE...: the variables of FOLDER's halvedo.pc, on one line
  local folder=$1 variable
  shift
  for variable; do PKG_CONFIG_PATH=$folder pkg-config --variable="$variable" halvedo || echo "(none)"; done | tr '\n' ' '
}
pc_paths=$(pc_paths "$prefix/$lib/pkgconfig" prefix libdir includedir)
[ "$pc_paths" = "$prefix $prefix/$lib $prefix/include " ] ||
  { echo "FAIL: installed with --prefix prefix/../prefix, halvedo.pc names: $pc_paths"; exit 1; }
grep -qx "$prefix/$lib/pkgconfig/halvedo.pc" "$build/install_manifest.txt" ||
  { echo "FAIL: halvedo.pc is not in install_manifest.txt"; exit 1; }
echo "ok   --prefix prefix/../prefix: halvedo.pc names $pc_paths, install_manifest.txt lists it"
# Installed into DESTDIR by someone who cannot write the build tree: staged_install_test.sh.
unset API_COM_PORT API_COM_BAUD
capped=$source/scripts/run-capped  # a program that writes without end is stopped

# The versioned names: the soname hosts load, the file it names, the link-time name.
[ "$(readlink "$prefix/$lib/libHalvedo.so")" = libHalvedo.so.1 ] &&
  [ "$(readlink "$prefix/$lib/libHalvedo.so.1")" = libHalvedo.so.1.0.0 ] &&
  [ -f "$prefix/$lib/libHalvedo.so.1.0.0" ] ||
  { echo "FAIL: libHalvedo.so -> libHalvedo.so.1 -> libHalvedo.so.1.0.0 not installed"; ls -l "$prefix/$lib"; exit 1; }
echo "ok   libHalvedo.so -> libHalvedo.so.1 -> libHalvedo.so.1.0.0"
# halvedo.h where hosts include it; api_com's headers in a folder of ours, so that PREFIX/include
# keeps room for a device's own api_com.h; the licence with the documentation.
headers=$(cd "$prefix/include" && find . -type f | sort | tr '\n' ' ')
[ "$headers" = "./halvedo.h ./halvedo/api_com.h ./halvedo/api_com_reference.h " ] ||
  { echo "FAIL: the headers installed as: $headers"; exit 1; }
echo "ok   headers: $headers"
# The CMake package names the include folder, once.
# shellcheck disable=SC2016
includes=$(grep -o 'INTERFACE_INCLUDE_DIRECTORIES ".*"' "$prefix/$lib/cmake/Halvedo/HalvedoTargets.cmake")
# shellcheck disable=SC2016
[ "$includes" = 'INTERFACE_INCLUDE_DIRECTORIES "${_IMPORT_PREFIX}/include"' ] ||
  { echo "FAIL: HalvedoTargets.cmake gives $includes"; exit 1; }
echo "ok   HalvedoTargets.cmake: $includes"
cmp "$source/LICENSE" "$prefix/share/doc/halvedo/LICENSE" || { echo "FAIL: no LICENSE in share/doc/halvedo"; exit 1; }
echo "ok   share/doc/halvedo/LICENSE"
# halvedo-send's manual where man looks in a prefix: `man halvedo-send` with MANPATH set to it.
status=0
MANPATH=$prefix/share/man MANPAGER=cat man halvedo-send >"$work/man.out" 2>"$work/man.err" || status=$?
if [ "$status" -ne 0 ] || ! grep -q "halvedo-send - send lines of text through Halvedo" "$work/man.out"; then
  echo "FAIL man: exit status $status, expected halvedo-send's page, got:"; cat "$work/man.err"; head -5 "$work/man.out"; exit 1
fi
echo "ok   man halvedo-send: $(MANPATH=$prefix/share/man man -w halvedo-send)"
# The reference libapi_com.so only where halvedo-try looks: never in the library folder, where
# it would be found before the device's own or overwrite it.
try=$prefix/$lib/halvedo/try
found=$(cd "$prefix" && find . -name 'libapi_com.so*' | sort | tr '\n' ' ')
[ "$found" = "./$lib/halvedo/try/libapi_com.so " ] ||
  { echo "FAIL: the reference libapi_com.so installed as: ${found:-nothing}, expected ./$lib/halvedo/try/libapi_com.so alone"; exit 1; }
echo "ok   the reference libapi_com.so apart, in $lib/halvedo/try/"

# A device's own libapi_com.so, in a folder of its own on the loader's path.
mkdir "$work/device"
cat >"$work/device/api_com.c" <<'DEVICE'
#include <stdint.h>
#include <stdio.h>
int32_t com_send(const char *buf, int32_t count) {
  printf("the device's own com_send: %d bytes, \"%.*s\"\n", (int)count, (int)count - 162, buf + 2);
  return 7;
}
DEVICE
cc -shared -fPIC -o "$work/device/libapi_com.so" "$work/device/api_com.c"

expect() {  # expect NAME TEXT COMMAND...: the command sends TEXT as one line
  local name=$1 text=$2
  shift 2
  printf '\r\n%s%160s' "$text" '' >"$work/$name.expected"
  local status=0
  "$capped" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -ne 0 ]; then
    echo "FAIL $name: exit status $status"; cat "$work/$name.err"; exit 1
  fi
  cmp "$work/$name.expected" "$work/$name.out" || { echo "FAIL $name: other bytes"; exit 1; }
  echo "ok   $name: $(cat "$work/$name.err")"
}

# device NAME TEXT COMMAND...: the command sends TEXT through the device's own com_send
device() {
  local name=$1 text=$2
  shift 2
  local status=0
  env LD_LIBRARY_PATH="$work/device" "$capped" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  local expected="the device's own com_send: $((162 + ${#text})) bytes, \"$text\""
  if [ "$(cat "$work/$name.out")" != "$expected" ]; then
    echo "FAIL $name: exit status $status, expected '$expected', got:"; cat "$work/$name.out" "$work/$name.err"
    exit 1
  fi
  echo "ok   $name: exit status $status, $expected"
}

# Trying things out: the reference libapi_com.so is the one the program loads only when asked
# for by its folder (as halvedo-try does), and the linker finds it by itself for its checks.
reference=(env "LD_LIBRARY_PATH=$try")
cmake -S "$source/tests/package/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  -DEXAMPLES="$source/examples" >/dev/null
cmake --build "$work/consumer" >/dev/null
expect find_package "via find_package" "${reference[@]}" "$work/consumer/send_line" "via find_package"

export PKG_CONFIG_PATH=$prefix/$lib/pkgconfig
# shellcheck disable=SC2046
cc -o "$work/send_line_pc" "$source/examples/c/send_line.c" $(pkg-config --cflags --libs halvedo)
expect pkg_config "via pkg-config" env LD_LIBRARY_PATH="$prefix/$lib:$try" "$work/send_line_pc" "via pkg-config"

cc -o "$work/load_at_run_time" "$source/examples/c/load_at_run_time.c" -I"$prefix/include" -ldl
expect dlopen "loaded at run time" "${reference[@]}" "$work/load_at_run_time" "loaded at run time" \
  "$prefix/$lib/libHalvedo.so.1"

if command -v python3 >/dev/null; then
  expect ctypes "from Python" "${reference[@]}" python3 "$source/examples/python/send_line.py" \
    "from Python" "$prefix/$lib/libHalvedo.so.1"
else
  echo "FAIL ctypes: no python3"; exit 1
fi

expect halvedo_try "installed halvedo-try" "$prefix/bin/halvedo-try" "installed halvedo-try"
# halvedo-try puts the reference libapi_com.so before a device's own already on the loader's
# path, and finds it from its own file when run through a symbolic link elsewhere (a relative
# one, called by PATH from the root folder).
expect halvedo_try_beside_a_device "despite a device" env LD_LIBRARY_PATH="$work/device" \
  "$prefix/bin/halvedo-try" "despite a device"
mkdir "$work/links"
ln -s ../prefix/bin/halvedo-try "$work/links/halvedo-try"
expect halvedo_try_linked "through a link" env -C / PATH="$work/links:$PATH" \
  halvedo-try "through a link"
# Its help names it, not the halvedo-send it runs.
if ! "$capped" "$prefix/bin/halvedo-try" --help >"$work/try_help.out" 2>&1 ||
  ! head -1 "$work/try_help.out" | grep -q "^usage: halvedo-try "; then
  echo "FAIL halvedo_try_help: expected it to begin \"usage: halvedo-try \", got:"; cat "$work/try_help.out"; exit 1
fi
echo "ok   halvedo_try_help: $(head -1 "$work/try_help.out")"

# A prefix outside the loader's path: a pkg-config program does not start, with the loader's
# message the integrator's guide names; linked with a run path to the prefix's library folder
# it does.
status=0
env LD_LIBRARY_PATH="$work/device" "$capped" "$work/send_line_pc" "no run path" >"$work/no_run_path.out" 2>&1 || status=$?
grep -q "libHalvedo.so.1: cannot open shared object file" "$work/no_run_path.out" ||
  { echo "FAIL no_run_path: exit status $status, expected the loader's message, got:"; cat "$work/no_run_path.out"; exit 1; }
echo "ok   no_run_path: exit status $status, $(grep -o 'libHalvedo.so.1: cannot open shared object file' "$work/no_run_path.out")"
# The integrator's guide's recipe: the run path is pkg-config's libdir, which must be the prefix's library
# folder itself, so that the program still loads once lib/pkgconfig is gone (a run-time package
# without its development part).
libdir=$(pkg-config --variable=libdir halvedo)
[ "$libdir" = "$prefix/$lib" ] || { echo "FAIL: pkg-config's libdir is $libdir, expected $prefix/$lib"; exit 1; }
# shellcheck disable=SC2046
cc -o "$work/send_line_rpath" "$source/examples/c/send_line.c" $(pkg-config --cflags --libs halvedo) \
  -Wl,-rpath,"$(pkg-config --variable=libdir halvedo)"
rm -r "$prefix/$lib/pkgconfig"

# The integrator's guide's Python code, pasted into a file as it stands, run with the loader's
# path its Python section gives, in the prefix as a run-time package leaves it: libHalvedo.so.1
# without the development link libHalvedo.so. A port that cannot be opened is its -2, signed.
rm "$prefix/$lib/libHalvedo.so"
cmake -DREADME="$guide" -DLANGUAGE=python -DOUT="$work/readme.py" -P "$source/tests/support/readme_code.cmake"
python_section=$(sed -n '/^### Python$/,/^### /p' "$guide")
loader_path=$(grep -o 'LD_LIBRARY_PATH=PREFIX[^ `]*' <<<"$python_section" | head -1)
[ -n "$loader_path" ] || { echo "FAIL readme_python: the guide's Python section names no LD_LIBRARY_PATH=PREFIX/..."; exit 1; }
loader_path=${loader_path//PREFIX\/lib/$prefix/$lib}
expect readme_python abc env "$loader_path" python3 "$work/readme.py"
status=0
env "$loader_path" API_COM_PORT=/nonexistent/halvedo-port "$capped" python3 "$work/readme.py" \
  >"$work/readme_python_no_port.out" 2>"$work/readme_python_no_port.err" || status=$?
if [ "$status" -ne 1 ] || [ "$(cat "$work/readme_python_no_port.err")" != "not sent: -2" ] ||
   [ -s "$work/readme_python_no_port.out" ]; then
  echo "FAIL readme_python_no_port: exit status $status, expected 1 and \"not sent: -2\", got:"
  cat "$work/readme_python_no_port.out" "$work/readme_python_no_port.err"; exit 1
fi
echo "ok   readme_python_no_port: exit status 1, $(cat "$work/readme_python_no_port.err")"
# Without halvedo/try on the loader's path, and no device's libapi_com.so: the loader's reason.
status=0
env LD_LIBRARY_PATH="$prefix/$lib" "$capped" python3 "$work/readme.py" >"$work/readme_python_no_try.out" 2>&1 || status=$?
if [ "$status" -eq 0 ] || ! grep -q "libapi_com.so: cannot open shared object file" "$work/readme_python_no_try.out"; then
  echo "FAIL readme_python_no_try: exit status $status, expected the loader's reason, got:"; cat "$work/readme_python_no_try.out"; exit 1
fi
echo "ok   readme_python_no_try: exit status $status, $(grep -o 'libapi_com.so: cannot open shared object file' "$work/readme_python_no_try.out")"

# The device's own libapi_com.so on the loader's path is what real hosts and the installed
# halvedo-send use.
device run_path "with a run path" "$work/send_line_rpath" "with a run path"
device halvedo_send "installed halvedo-send" "$prefix/bin/halvedo-send" "installed halvedo-send"
# Without any libapi_com.so, halvedo-send names the one it lacks, and halvedo-try.
status=0
"$capped" "$prefix/bin/halvedo-send" "nothing to send to" >"$work/no_api_com.out" 2>&1 || status=$?
if [ "$status" -ne 2 ] || ! grep -q "libapi_com.so: cannot open shared object file" "$work/no_api_com.out" ||
  ! grep -q "to try halvedo-send without a device, run halvedo-try" "$work/no_api_com.out"; then
  echo "FAIL no_api_com: exit status $status, expected 2 naming libapi_com.so and halvedo-try, got:"; cat "$work/no_api_com.out"; exit 1
fi
echo "ok   no_api_com: exit status 2, $(cat "$work/no_api_com.out")"
# One that is there but no library: the loader's reason alone, no word of a missing one.
mkdir "$work/junk"
echo "not a library" >"$work/junk/libapi_com.so"
status=0
env LD_LIBRARY_PATH="$work/junk" "$capped" "$prefix/bin/halvedo-send" "x" >"$work/junk.out" 2>&1 || status=$?
if [ "$status" -ne 2 ] || ! grep -q "libapi_com.so: file too short" "$work/junk.out" ||
  grep -q "not on the loader's path" "$work/junk.out"; then
  echo "FAIL junk_api_com: exit status $status, expected 2 and the loader's reason alone, got:"; cat "$work/junk.out"; exit 1
fi
echo "ok   junk_api_com: exit status 2, $(cat "$work/junk.out")"
