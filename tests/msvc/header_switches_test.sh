#!/usr/bin/env bash
# halvedo.h as Visual C++ users compile it: clang-cl with /W4 /WX under each default-convention
# switch that the header names (all of them on both widths: 64-bit Visual C++ takes /Gz and /Gr
# and leaves the convention as it is, /Gv makes vectorcall the default), as C and as C++, with
# the macros clang-cl predefines and with those alone that Visual C++ predefines (no __i386__,
# __x86_64__ or __amd64__ beside _M_IX86 or _M_X64); each object must import ComSend_Str by the
# one name the import library Halvedo.lib gives (__imp__ComSend_Str@4 on 32-bit,
# __imp_ComSend_Str on 64-bit) and link against it with lld-link into a program that imports
# ComSend_Str from Halvedo.dll. Once more as a compiler without <stdint.h> (Visual C++ 2008's
# _MSC_VER, the compiler's own headers off) given a stdint.h of one typedef, as the
# integrator's guide tells such users to write; and that compiler without it must fail, so that
# the case is known to find no other <stdint.h>. The switches are the header's list, which the
# integrator's guide must name alike.
#   header_switches_test.sh PLATFORM SOURCE_DIR HALVEDO_LIB WORK_DIR CLANG_CL LLD_LINK LLVM_NM LLVM_READOBJ
set -euo pipefail
platform=$1 source=$2 library=$3 work=$4 clang_cl=$5 lld_link=$6 nm=$7 readobj=$8
if [ "$platform" = win32 ]; then
  target=i686-pc-windows-msvc import=__imp__ComSend_Str@4 clang_only=(-U__i386__)
else
  target=x86_64-pc-windows-msvc import=__imp_ComSend_Str clang_only=(-U__x86_64__ -U__amd64__)
fi
# The header's own list: "a compiler's default-convention switch (/Gd /Gz /Gr /Gv)".
read -r -a switches <<<"$(sed -n 's/.*default-convention switch (\(\/G[^)]*\)).*/\1/p' "$source/include/halvedo.h")"
rm -rf "$work"
mkdir -p "$work/old_compiler"
printf 'typedef __int32 int32_t;\n' >"$work/old_compiler/stdint.h"
failed=0 passed=0

fail() {  # fail PROBLEM OPTION...: the case named $name failed
  local problem=$1
  shift
  echo "FAIL $name ($*): $problem"
  failed=$((failed + 1))
}

header_case() {  # header_case NAME OPTION...: header_user.c compiled with the options, linked
  local name=$1
  shift
  # /X: no INCLUDE from the environment; the header needs only <stdint.h>.
  if ! "$clang_cl" --target="$target" /nologo /X /W4 /WX /c /GS- "$@" /I"$source/include" \
      /Fo"$work/$name.obj" -- "$source/tests/msvc/header_user.c" >"$work/$name.compile" 2>&1; then
    fail "does not compile:" "$@"; cat "$work/$name.compile"; return
  fi
  local imports
  imports=$("$nm" --undefined-only "$work/$name.obj" | awk '{print $NF}' | grep ComSend_Str || true)
  if [ "$imports" != "$import" ]; then
    fail "imports '${imports//$'\n'/ }', expected $import" "$@"; return
  fi
  if ! "$lld_link" /nologo /entry:start /subsystem:console /nodefaultlib "$work/$name.obj" \
      "$library" /out:"$work/$name.exe" >"$work/$name.link" 2>&1; then
    fail "does not link against Halvedo.lib:" "$@"; cat "$work/$name.link"; return
  fi
  "$readobj" --coff-imports "$work/$name.exe" >"$work/$name.imports"
  if ! grep -q 'Name: Halvedo.dll' "$work/$name.imports" ||
     ! grep -q 'Symbol: ComSend_Str (' "$work/$name.imports"; then
    fail "the program does not import ComSend_Str from Halvedo.dll:" "$@"
    cat "$work/$name.imports"; return
  fi
  echo "ok   $name: $* imports $import"
  passed=$((passed + 1))
}

# The integrator's guide names the same ones, each as `/Gx`.
guide=$(grep -o '`/G[a-z]`' "$source/docs/integrating.md" | tr -d '`' | paste -sd ' ')
# Visual C++ has these four on both widths; a list short of one would leave its case untried.
every=(/Gd /Gz /Gr /Gv)
if [ "${switches[*]}" != "${every[*]}" ] || [ "${switches[*]}" != "$guide" ]; then
  echo "FAIL the header's default-convention switches, '${switches[*]}', and the guide's, '$guide', must be Visual C++'s '${every[*]}'"
  exit 1
fi
for switch in "${every[@]}"; do
  for language in /TC /TP; do
    header_case "header_${switch#/}_${language#/}" "$switch" "$language"
    header_case "header_${switch#/}_${language#/}_msvc_macros" "$switch" "$language" "${clang_only[@]}"
  done
done
for language in /TC /TP; do
  header_case "header_old_compiler_${language#/}" "$language" -fms-compatibility-version=15.00 \
    /clang:-nobuiltininc /I"$work/old_compiler"
  # Without the typedef's folder the same compiler finds no <stdint.h>.
  name="header_old_compiler_without_stdint_${language#/}"
  if "$clang_cl" --target="$target" /nologo /X /W4 /WX /c /GS- "$language" -fms-compatibility-version=15.00 \
      /clang:-nobuiltininc /I"$source/include" /Fo"$work/$name.obj" -- "$source/tests/msvc/header_user.c" \
      >"$work/$name.compile" 2>&1; then
    fail "compiles without a stdint.h of its own: the case finds another" "$language"
  elif ! grep -q "'stdint.h' file not found" "$work/$name.compile"; then
    fail "fails, but not for want of <stdint.h>:" "$language"; cat "$work/$name.compile"
  else
    echo "ok   $name: no <stdint.h> without the typedef's folder"
    passed=$((passed + 1))
  fi
done
echo "header cases: $passed ok, $failed failed (switches: ${switches[*]})"
[ "$failed" -eq 0 ]
