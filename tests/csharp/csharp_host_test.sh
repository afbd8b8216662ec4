#!/usr/bin/env bash
# The C# host under Mono: compiled with the declaration from examples/csharp, run against the
# library with the reference api_com beside it; the exact bytes of its lines on standard output.
# The same with the run-time library alone (libHalvedo.so.1), through the dllmap of
# examples/csharp/Host.exe.config, and without it.
# Then its failure paths: the library, or the api_com it needs, not found; a negative result.
#   csharp_host_test.sh SOURCE_DIR LIBRARY_DIR WORK_DIR
set -euo pipefail
source=$1 library_dir=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
mcs -nologo -warnaserror -out:"$work/CSharpHost.exe" "$source/examples/csharp/Halvedo.cs" \
  "$source/tests/csharp/CSharpHost.cs"
unset API_COM_PORT API_COM_BAUD
capped=$source/scripts/run-capped  # a host that writes without end is stopped
fill=$(printf '%160s' '')
high=$(printf "$(printf '\\%o' $(seq 128 255))")
printf '\r\nabc%s\r\n%s\r\n%s%s\r\ncaf\351%s\r\n%s\r\nptr%s\r\n%s\r\n\303\251%s' \
  "$fill" "$fill" "$high" "$fill" "$fill" "$fill" "$fill" "$fill" "$fill" >"$work/expected"

# lines NAME HOST LIBRARY-PATH: the host, the library found through LIBRARY-PATH, sends its lines.
lines() {
  local name=$1 host=$2 path=$3
  status=0
  LD_LIBRARY_PATH=$path "$capped" mono "$host" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  cat "$work/$name.err"
  [ "$status" -eq 0 ] || { echo "FAIL $name: the C# host exited with status $status"; exit 1; }
  if ! cmp "$work/expected" "$work/$name.out"; then
    echo "FAIL $name: other bytes on standard output"; od -c "$work/$name.out" | head -30; exit 1
  fi
  echo "ok   $name: the exact bytes of $(grep -c '^ok' "$work/$name.err") lines"
}
lines development "$work/CSharpHost.exe" "$library_dir"

# A run-time package: libHalvedo.so.1 without the development link libHalvedo.so. The host's
# dllmap (examples/csharp/Host.exe.config, named after the program) names the soname.
mkdir "$work/runtime" "$work/mapped"
cp -L "$library_dir/libHalvedo.so.1" "$library_dir/libapi_com.so" "$work/runtime/"
cp "$work/CSharpHost.exe" "$work/mapped/"
cp "$source/examples/csharp/Host.exe.config" "$work/mapped/CSharpHost.exe.config"
lines runtime_dllmap "$work/mapped/CSharpHost.exe" "$work/runtime"

# failure NAME HOST-ARGUMENT LIBRARY-PATH REASON [VAR=VALUE...]: the host run so passes its own
# check. Mono names the reason a load failed only in its log (on standard output, where no line
# may be): REASON must be there, so that each case fails for the reason it stands for.
failure() {
  local name=$1 argument=$2 path=$3 reason=$4
  shift 4
  status=0
  env "$@" MONO_LOG_LEVEL=debug MONO_LOG_MASK=dll LD_LIBRARY_PATH="$path" \
    "$capped" mono "$work/CSharpHost.exe" "$argument" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  local sent
  sent=$({ grep -v '^Mono: ' "$work/$name.out" || true; } | wc -c)
  if [ "$status" -ne 0 ] || [ "$sent" -ne 0 ]; then
    echo "FAIL $name: exit status $status, $sent bytes on standard output besides Mono's log"
    cat "$work/$name.err"; exit 1
  fi
  if ! grep -q -- "$reason" "$work/$name.out"; then
    echo "FAIL $name: Mono's log lacks \"$reason\"; it has:"; grep '^Mono: ' "$work/$name.out" | tail -5
    exit 1
  fi
  echo "$(cat "$work/$name.err") ($name: $reason)"
}
mkdir "$work/none" "$work/alone"
cp "$library_dir/libHalvedo.so" "$work/alone/"  # its run path, $ORIGIN: no libapi_com.so there
failure no_library missing "$work/none" "libHalvedo.so: cannot open shared object file"
failure no_api_com missing "$work/alone" "libapi_com.so: cannot open shared object file"
failure negative negative "$library_dir" "" API_COM_PORT=/nonexistent/halvedo-port
# Without the dllmap the run-time package is not enough.
failure runtime_without_dllmap missing "$work/runtime" "libHalvedo.so: cannot open shared object file"
