#!/usr/bin/env bash
# The Windows zip as its users meet it: made with CPack, unpacked, and its files used as they
# ship: halvedo-send.exe beside Halvedo.dll and the reference api_com.dll, and a host linked
# MSVC-style (clang-cl's compiler, lld-link, no CRT) against the zip's Halvedo.lib.
#   windows_package_test.sh BUILD_DIR PLATFORM WORK_DIR EMULATOR
set -euo pipefail
build=$1 platform=$2 work=$3 emulator=$4
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G ZIP -B "$work/cpack" >/dev/null)
zip=$(ls "$work"/cpack/Halvedo-*-"$platform".zip)
(cd "$work" && cmake -E tar xf "$zip")
root=$(ls -d "$work"/Halvedo-*-"$platform")

for file in bin/Halvedo.dll bin/halvedo-send.exe api_com/api_com.dll include/halvedo.h \
            include/api_com.h lib/libHalvedo.dll.a lib/Halvedo.lib lib/Halvedo.def; do
  [ -f "$root/$file" ] || { echo "FAIL: the zip lacks $file"; exit 1; }
done
echo "ok   the zip holds: $(cd "$root" && find . -type f | sort | tr '\n' ' ')"
if strings "$root/bin/Halvedo.dll" | grep -q '^\.debug_info$'; then
  echo "FAIL: Halvedo.dll ships with debug sections"; exit 1
fi

run_beside() {  # run_beside NAME TEXT PROGRAM...: PROGRAM in a folder with the DLLs sends TEXT
  local name=$1 text=$2
  shift 2
  printf '\r\n%s%160s' "$text" '' >"$work/$name.expected"
  env -u API_COM_PORT "$emulator" "$@" >"$work/$name.out" 2>"$work/$name.err" && status=0 || status=$?
  cmp "$work/$name.expected" "$work/$name.out" || { echo "FAIL $name: other bytes"; cat "$work/$name.err"; exit 1; }
  echo "ok   $name: exit status $status"
  return "$status"
}

mkdir "$work/host"
cp "$root/bin/Halvedo.dll" "$root/bin/halvedo-send.exe" "$root/api_com/api_com.dll" "$work/host/"
(cd "$work/host" && run_beside halvedo_send "from the zip" ./halvedo-send.exe "from the zip")

# A host linked as MSVC links: its only imports are Halvedo.dll and kernel32.dll's ExitProcess.
if [ "$platform" = win32 ]; then target=i686-pc-windows-msvc machine=i386 decoration=@4
else target=x86_64-pc-windows-msvc machine=i386:x86-64 decoration=; fi
cat >"$work/msvc_host.c" <<'HOST'
#include "halvedo.h"
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
void __stdcall start(void) { ExitProcess((unsigned)ComSend_Str("linked by lld-link")); }
HOST
printf 'LIBRARY kernel32.dll\nEXPORTS\n  ExitProcess%s\n' "$decoration" >"$work/kernel32.def"
dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14)
"$dlltool" -m "$machine" -d "$work/kernel32.def" -l "$work/kernel32.lib" -k
clang --target="$target" -ffreestanding -O2 -I"$root/include" -c "$work/msvc_host.c" -o "$work/msvc_host.obj"
lld-link /nologo /entry:start /subsystem:console /nodefaultlib "$work/msvc_host.obj" \
  "$root/lib/Halvedo.lib" "$work/kernel32.lib" /out:"$work/host/msvc_host.exe"
status=0
(cd "$work/host" && run_beside msvc_host "linked by lld-link" ./msvc_host.exe) || status=$?
[ "$status" -eq 180 ] || { echo "FAIL msvc_host: exit status $status, expected the 180 bytes sent"; exit 1; }
