#!/usr/bin/env bash
# halvedo.h as Visual C++ users compile it: clang-cl with /W4 /WX under each default-convention
# switch of the width, as C and as C++; each object must import ComSend_Str by the one name the
# import library Halvedo.lib gives (__imp__ComSend_Str@4 on 32-bit, __imp_ComSend_Str on 64-bit)
# and link against it with lld-link into a program that imports ComSend_Str from Halvedo.dll.
#   header_switches_test.sh PLATFORM SOURCE_DIR HALVEDO_LIB WORK_DIR CLANG_CL LLD_LINK LLVM_NM LLVM_READOBJ
set -euo pipefail
platform=$1 source=$2 library=$3 work=$4 clang_cl=$5 lld_link=$6 nm=$7 readobj=$8
if [ "$platform" = win32 ]; then
  target=i686-pc-windows-msvc import=__imp__ComSend_Str@4 switches=(/Gd /Gz /Gr /Gv)
else
  target=x86_64-pc-windows-msvc import=__imp_ComSend_Str switches=(/Gd /Gv)
fi
rm -rf "$work"
mkdir -p "$work"
failed=0 passed=0
for switch in "${switches[@]}"; do
  for language in /TC /TP; do
    name=$(printf 'header_%s_%s' "${switch#/}" "${language#/}")
    fail() { echo "FAIL $name ($switch $language): $*"; failed=$((failed + 1)); }
    # /X: no INCLUDE from the environment; the header needs only the compiler's own <stdint.h>.
    if ! "$clang_cl" --target="$target" /nologo /X /W4 /WX /c "$switch" "$language" /GS- \
        /I"$source/include" /Fo"$work/$name.obj" -- "$source/tests/msvc/header_user.c" \
        >"$work/$name.compile" 2>&1; then
      fail "does not compile:"; cat "$work/$name.compile"; continue
    fi
    imports=$("$nm" --undefined-only "$work/$name.obj" | awk '{print $NF}' | grep ComSend_Str || true)
    [ "$imports" = "$import" ] || { fail "imports '${imports//$'\n'/ }', expected $import"; continue; }
    if ! "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib "$work/$name.obj" \
        "$library" /out:"$work/$name.exe" >"$work/$name.link" 2>&1; then
      fail "does not link against Halvedo.lib:"; cat "$work/$name.link"; continue
    fi
    "$readobj" --coff-imports "$work/$name.exe" >"$work/$name.imports"
    if ! grep -q 'Name: Halvedo.dll' "$work/$name.imports" ||
       ! grep -q 'Symbol: ComSend_Str (' "$work/$name.imports"; then
      fail "the program does not import ComSend_Str from Halvedo.dll:"; cat "$work/$name.imports"; continue
    fi
    echo "ok   $name: $switch $language imports $import"
    passed=$((passed + 1))
  done
done
echo "header switches: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
