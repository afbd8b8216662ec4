#!/usr/bin/env bash
# The Windows zip as its users meet it: made with CPack, unpacked, and its files used as they
# ship: halvedo-send.exe where it is unpacked, in try/; the same beside bin/Halvedo.dll alone,
# naming the api_com.dll it lacks; and a host linked MSVC-style (clang-cl's compiler, lld-link,
# no CRT) against the zip's Halvedo.lib. The LICENSE at its top, and halvedo-send's manual in
# try/ when the build made it (MANUAL is ON; HALVEDO_MANUAL_TEXT), as CR LF text.
#   windows_package_test.sh BUILD_DIR PLATFORM WORK_DIR SOURCE_DIR MANUAL EMULATOR...
# The emulator comes last, as any number of words (none when there is none).
set -euo pipefail
build=$1 platform=$2 work=$3 source=$4 manual_made=$5
shift 5
emulator=("$@")
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G ZIP -B "$work/cpack" >/dev/null)
zip=$(ls "$work"/cpack/Halvedo-*-"$platform".zip)
(cd "$work" && cmake -E tar xf "$zip")
root=$(ls -d "$work"/Halvedo-*-"$platform")

files=(LICENSE bin/Halvedo.dll try/halvedo-send.exe try/Halvedo.dll try/api_com.dll try/README.txt
       include/halvedo.h include/api_com.h include/api_com_reference.h lib/libHalvedo.dll.a lib/Halvedo.lib lib/Halvedo.def)
case $manual_made in
  ON) files+=(try/halvedo-send.txt) ;;
  OFF) [ ! -e "$root/try/halvedo-send.txt" ] || { echo "FAIL: the zip holds a manual the build did not make"; exit 1; } ;;
  *) echo "FAIL: MANUAL is ON or OFF, not '$manual_made'"; exit 1 ;;
esac
for file in "${files[@]}"; do
  [ -f "$root/$file" ] || { echo "FAIL: the zip lacks $file"; exit 1; }
done
echo "ok   the zip holds: $(cd "$root" && find . -type f | sort | tr '\n' ' ')"
# The LICENSE as Windows text: the project's, each line ended by CR LF.
sed 's/$/\r/' "$source/LICENSE" >"$work/LICENSE.expected"
cmp "$work/LICENSE.expected" "$root/LICENSE" || { echo "FAIL: the zip's LICENSE is not the project's with CR LF"; exit 1; }
echo "ok   LICENSE: the project's, CR LF"
# halvedo-send's manual as Windows text: its page, plain (no overstrikes, no escapes), CR LF.
manual=$root/try/halvedo-send.txt
if [ "$manual_made" = OFF ]; then
  echo "ok   no manual in try/: the build made none"
elif ! grep -q "halvedo-send - send lines of text through Halvedo" "$manual" || LC_ALL=C grep -q $'[\b\e]' "$manual" ||
   [ "$(grep -c $'\r$' "$manual")" -ne "$(wc -l <"$manual")" ]; then
  echo "FAIL: try/halvedo-send.txt is not the manual as plain CR LF text:"; head -5 "$manual" | od -c | head; exit 1
else
  echo "ok   try/halvedo-send.txt: the manual, $(wc -l <"$manual") lines"
fi
# What ships is bin/Halvedo.dll alone; the reference api_com.dll is only where one tries things.
[ "$(cd "$root/bin" && ls)" = Halvedo.dll ] || { echo "FAIL: bin/ holds more than Halvedo.dll"; exit 1; }
[ "$(cd "$root" && find . -iname api_com.dll)" = ./try/api_com.dll ] ||
  { echo "FAIL: api_com.dll outside try/"; exit 1; }
cmp "$root/bin/Halvedo.dll" "$root/try/Halvedo.dll" || { echo "FAIL: try/ holds another Halvedo.dll"; exit 1; }
if strings "$root/bin/Halvedo.dll" | grep -q '^\.debug_info$'; then
  echo "FAIL: Halvedo.dll ships with debug sections"; exit 1
fi

run_beside() {  # run_beside NAME TEXT PROGRAM...: PROGRAM in a folder with the DLLs sends TEXT
  local name=$1 text=$2
  shift 2
  printf '\r\n%s%160s' "$text" '' >"$work/$name.expected"
  env -u API_COM_PORT "${emulator[@]}" "$@" >"$work/$name.out" 2>"$work/$name.err" && status=0 || status=$?
  cmp "$work/$name.expected" "$work/$name.out" || { echo "FAIL $name: other bytes"; cat "$work/$name.err"; exit 1; }
  echo "ok   $name: exit status $status"
  return "$status"
}

# As unpacked: halvedo-send.exe in try/ works where it is.
(cd "$root/try" && run_beside halvedo_send "from the zip" ./halvedo-send.exe "from the zip")

# Beside bin/Halvedo.dll alone it cannot load the library, and says which DLL is missing.
mkdir "$work/alone"
cp "$root/bin/Halvedo.dll" "$root/try/halvedo-send.exe" "$work/alone/"
status=0
(cd "$work/alone" && "${emulator[@]}" ./halvedo-send.exe "no api_com" >"$work/alone.out" 2>"$work/alone.err") || status=$?
if [ "$status" -ne 2 ] || ! grep -q "a DLL it needs was not: api_com.dll" "$work/alone.err"; then
  echo "FAIL alone: exit status $status, standard error:"; cat "$work/alone.err"; exit 1
fi
echo "ok   alone: $(grep -o 'cannot load.*' "$work/alone.err")"

mkdir "$work/host"
cp "$root/bin/Halvedo.dll" "$root/try/api_com.dll" "$work/host/"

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
