#!/usr/bin/env bash
# The Windows zip as its users meet it: made with CPack, unpacked, and its files used as they
# ship: halvedo-send.exe where it is unpacked, in try/; the same beside bin/Halvedo.dll alone,
# naming the api_com.dll it lacks; and a host linked MSVC-style (clang-cl's compiler, lld-link,
# no CRT) against the zip's Halvedo.lib. The LICENSE and THIRD-PARTY-NOTICES at its top, the
# integrator's guide in doc/, try/README.txt and halvedo-send's manual in try/ when the build
# made it (MANUAL is ON; HALVEDO_MANUAL_TEXT), as CR LF text. The binaries stripped, their
# debug files in the symbols zip, where gdb finds them; no path of the build or the sources in
# any file; the PE time stamps SOURCE_DATE_EPOCH's (EPOCH); the same files, byte for byte, from
# a second build in another folder; and the binaries signed by scripts/sign-windows with a
# certificate made here, verified, and still sending under the emulator.
#   windows_package_test.sh BUILD_DIR PLATFORM WORK_DIR SOURCE_DIR MANUAL EPOCH EMULATOR...
# The emulator comes last, as any number of words (none when there is none).
set -euo pipefail
build=$1 platform=$2 work=$3 source=$4 manual_made=$5 epoch=$6
shift 6
emulator=("$@")
rm -rf "$work"
mkdir -p "$work"
(cd "$build" && cpack -G ZIP -B "$work/cpack" >/dev/null)
zip=$(ls "$work"/cpack/Halvedo-*-"$platform".zip)
(cd "$work" && cmake -E tar xf "$zip")
root=$(ls -d "$work"/Halvedo-*-"$platform")
version=${root##*/Halvedo-}
version=${version%-"$platform"}

files=(LICENSE THIRD-PARTY-NOTICES doc/integrating.md bin/Halvedo.dll try/halvedo-send.exe try/Halvedo.dll try/api_com.dll try/README.txt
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
# The guide and try/README.txt likewise: the sources' text, CR LF.
while read -r zipped original; do
  sed 's/$/\r/' "$source/$original" | cmp - "$root/$zipped" || { echo "FAIL: the zip's $zipped is not $original with CR LF"; exit 1; }
  echo "ok   $zipped: $original, CR LF"
done <<TABLE
doc/integrating.md docs/integrating.md
try/README.txt package/try-README.txt
TABLE
# Every text file of the zip (the guide says so) CR LF throughout: the headers and the export
# list too.
for text in include/halvedo.h include/api_com.h include/api_com_reference.h lib/Halvedo.def; do
  [ "$(grep -c $'\r$' "$root/$text")" -eq "$(wc -l <"$root/$text")" ] || { echo "FAIL: $text is not CR LF throughout"; exit 1; }
done
sed 's/$/\r/' "$source/include/halvedo.h" | cmp - "$root/include/halvedo.h" ||
  { echo "FAIL: the zip's include/halvedo.h is not include/halvedo.h with CR LF"; exit 1; }
echo "ok   the headers and lib/Halvedo.def: CR LF"
# THIRD-PARTY-NOTICES: CR LF, naming each binary, with the licence texts Debian ships with the
# toolchain whole.
notices=$root/THIRD-PARTY-NOTICES
[ "$(grep -c $'\r$' "$notices")" -eq "$(wc -l <"$notices")" ] || { echo "FAIL: THIRD-PARTY-NOTICES is not CR LF throughout"; exit 1; }
for name in bin/Halvedo.dll try/api_com.dll try/halvedo-send.exe winpthreads libgcc libstdc++ "GCC Runtime Library Exception"; do
  grep -qF "$name" "$notices" || { echo "FAIL: THIRD-PARTY-NOTICES does not name $name"; exit 1; }
done
for variable in HALVEDO_MINGW_COPYRIGHT HALVEDO_GCC_COPYRIGHT; do
  copyright=$(sed -n "s/^$variable:FILEPATH=//p" "$build/CMakeCache.txt")
  python3 -c 'import sys; sys.exit(open(sys.argv[1]).read() not in open(sys.argv[2], newline="").read().replace("\r\n", "\n"))' \
    "$copyright" "$notices" || { echo "FAIL: THIRD-PARTY-NOTICES lacks $copyright"; exit 1; }
done
echo "ok   THIRD-PARTY-NOTICES: CR LF, $(wc -l <"$notices") lines, the toolchain's copyright files whole"
# halvedo-send's manual as Windows text: its page, plain (no overstrikes, no escapes), CR LF.
manual=$root/try/halvedo-send.txt
if [ "$manual_made" = OFF ]; then
  echo "ok   no manual in try/: the build made none"
elif ! grep -q "halvedo-send - send lines of text through Halvedo" "$manual" || LC_ALL=C grep -q $'[\b\e]' "$manual" ||
   ! grep -q "Halvedo $version" "$manual" ||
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

objdump=x86_64-w64-mingw32-objdump objcopy=x86_64-w64-mingw32-objcopy  # both widths
binaries=(bin/Halvedo.dll try/Halvedo.dll try/api_com.dll try/halvedo-send.exe)
# The debug symbols: a zip of their own, unpacked over the release's folder, one NAME.debug
# beside each binary, which names it (and its CRC) in .gnu_debuglink; the binaries have no
# debug section of their own.
symbols=$work/cpack/${root##*/}-symbols.zip
[ -f "$symbols" ] || { echo "FAIL: no symbols zip: $(ls "$work/cpack")"; exit 1; }
mkdir "$work/with_symbols"
(cd "$work/with_symbols" && cmake -E tar xf "$zip" && cmake -E tar xf "$symbols")
with_symbols=$work/with_symbols/${root##*/}
[ "$(cd "$with_symbols" && find . -name '*.debug' | sort | tr '\n' ' ')" = \
  "./bin/Halvedo.dll.debug ./try/Halvedo.dll.debug ./try/api_com.dll.debug ./try/halvedo-send.exe.debug " ] ||
  { echo "FAIL: the symbols zip holds: $(cd "$with_symbols" && find . -type f | sort | tr '\n' ' ')"; exit 1; }
for binary in "${binaries[@]}"; do
  sections=$("$objdump" -h "$root/$binary" | awk '$2 ~ /^\./ { print $2 }')
  ! grep -q '^\.debug_' <<<"$sections" || { echo "FAIL: $binary ships with debug sections"; exit 1; }
  "$objcopy" --dump-section .gnu_debuglink="$work/debuglink" "$root/$binary" "$work/debuglink.out" ||
    { echo "FAIL: $binary has no .gnu_debuglink"; exit 1; }
  python3 - "$work/debuglink" "$with_symbols/$binary.debug" "${binary##*/}.debug" <<'CHECK' || { echo "FAIL: $binary's debug link"; exit 1; }
import struct, sys, zlib
link = open(sys.argv[1], 'rb').read()
name = link[:link.index(b'\0')].decode()
crc, = struct.unpack('<I', link[-4:])
debug = open(sys.argv[2], 'rb').read()
if name != sys.argv[3] or crc != zlib.crc32(debug):
    sys.exit(f"names {name} with CRC {crc:08x}; the symbols zip's {sys.argv[3]} has {zlib.crc32(debug):08x}")
CHECK
  "$objdump" -h "$with_symbols/$binary.debug" | grep -q ' \.debug_info ' || { echo "FAIL: $binary.debug has no .debug_info"; exit 1; }
done
echo "ok   stripped, each naming its NAME.debug in the symbols zip by name and CRC"
# gdb finds them: the export's source line with the symbols, none without.
gdb_line() { gdb -nx -batch -ex "info line ComSend_Str" "$1" 2>&1 | head -1; }
line=$(gdb_line "$with_symbols/bin/Halvedo.dll")
[[ "$line" == "Line "*' of "halvedo/src/halvedo.cpp"'* ]] || { echo "FAIL: gdb with the symbols: $line"; exit 1; }
bare=$(gdb_line "$root/bin/Halvedo.dll")
[[ "$bare" != *halvedo.cpp* ]] || { echo "FAIL: gdb found the source line without the symbols: $bare"; exit 1; }
echo "ok   gdb: $line"

# No path of the build or the sources in any file of either zip.
found=$(grep -rlaF -e "$build" -e "$source" "$with_symbols" || true)
[ -z "$found" ] || { echo "FAIL: build paths in: $found"; exit 1; }
# Each binary: the PE time stamp SOURCE_DATE_EPOCH's; the version resource's CompanyName.
for binary in "${binaries[@]}"; do
  stamp=$(python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(); print(struct.unpack_from("<I", d, struct.unpack_from("<I", d, 0x3c)[0] + 8)[0])' "$root/$binary")
  [ "$stamp" = "$epoch" ] || { echo "FAIL: $binary's PE time stamp is $stamp, not SOURCE_DATE_EPOCH's $epoch"; exit 1; }
  company=$(strings -el "$root/$binary" | grep -A1 -x CompanyName | tail -1)
  [ "$company" = "the Halvedo developers" ] || { echo "FAIL: $binary's CompanyName is '$company'"; exit 1; }
done
echo "ok   no build path in either zip; PE time stamps $epoch; CompanyName the Halvedo developers"

# Each zip's entries dated SOURCE_DATE_EPOCH (a zip keeps local time), folders 0755.
for made in "$zip" "$symbols"; do
  python3 - "$made" "$epoch" <<'CHECK' || { echo "FAIL: ${made##*/}'s entries"; exit 1; }
import sys, time, zipfile
wanted = time.localtime(int(sys.argv[2]))[:6]
for entry in zipfile.ZipFile(sys.argv[1]).infolist():
    mode = entry.external_attr >> 16 & 0o777
    if entry.date_time != wanted or (entry.is_dir() and mode != 0o755):
        sys.exit(f"{entry.filename}: dated {entry.date_time}, mode {mode:o}; expected {wanted}, folders 755")
CHECK
done
echo "ok   both zips' entries dated $(date -u -d "@$epoch" '+%F %T') UTC, folders 0755"

# A second build of the release in another folder, by a builder whose umask is 077: the same
# zips, byte for byte.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
again=$work/another-folder/of-a-longer-name/build
builder_umask=$(umask)
umask 077
cmake -S "$source" -B "$again" -DCMAKE_TOOLCHAIN_FILE="$(cached CMAKE_TOOLCHAIN_FILE)" \
  -DCMAKE_BUILD_TYPE="$(cached CMAKE_BUILD_TYPE)" -DHALVEDO_WERROR="$(cached HALVEDO_WERROR)" \
  -DHALVEDO_MANUAL_TEXT="$(cached HALVEDO_MANUAL_TEXT)" -DHALVEDO_MSVC_IMPORT_LIBRARY="$(cached HALVEDO_MSVC_IMPORT_LIBRARY)" \
  -DBUILD_TESTING=OFF -DHALVEDO_BUILD_BENCH=OFF >"$work/again.log" 2>&1 &&
  cmake --build "$again" -j 4 >>"$work/again.log" 2>&1 &&
  (cd "$again" && cpack -G ZIP -B "$work/again-cpack" >>"$work/again.log" 2>&1) ||
  { echo "FAIL: the second build"; tail -n 30 "$work/again.log"; exit 1; }
umask "$builder_umask"
mkdir "$work/again"
for made in "$work"/again-cpack/*.zip; do (cd "$work/again" && cmake -E tar xf "$made"); done
diff -r "$with_symbols" "$work/again/${root##*/}" >"$work/again.diff" ||
  { echo "FAIL: the second build's zips differ:"; head -20 "$work/again.diff"; exit 1; }
for made in "$zip" "$symbols"; do
  cmp "$made" "$work/again-cpack/${made##*/}" || { echo "FAIL: the second build's ${made##*/} is another zip"; exit 1; }
done
echo "ok   a second build in $(basename "$(dirname "$(dirname "$again")")")/..., umask 077: the same zips, byte for byte ($(cd "$with_symbols" && find . -type f | wc -l) files)"

# Signed with a certificate made for this test (self-signed, for code signing): verified
# against it, and still loaded and sending under the emulator.
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Halvedo test signing" -addext "extendedKeyUsage=codeSigning" 2>"$work/openssl.err" ||
  { echo "FAIL: openssl"; cat "$work/openssl.err"; exit 1; }
cp -r "$root/try" "$work/signed"
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed/Halvedo.dll" >/dev/null 2>&1 &&
  { echo "FAIL: the unsigned Halvedo.dll verifies"; exit 1; }
"$source/scripts/sign-windows" --cert "$work/cert.pem" --key "$work/key.pem" \
  "$work/signed/Halvedo.dll" "$work/signed/halvedo-send.exe" >"$work/sign.out" 2>&1 ||
  { echo "FAIL: sign-windows"; cat "$work/sign.out"; exit 1; }
for signed in Halvedo.dll halvedo-send.exe; do
  osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed/$signed" >"$work/verify.out" 2>&1 ||
    { echo "FAIL: $signed does not verify"; cat "$work/verify.out"; exit 1; }
  cmp -s "$root/try/$signed" "$work/signed/$signed" && { echo "FAIL: $signed unchanged by signing"; exit 1; }
done
(cd "$work/signed" && run_beside signed_halvedo_send "signed" ./halvedo-send.exe "signed")
echo "ok   signed: $(sed 's|^signed: .*/||' "$work/sign.out" | tr '\n' ' ')verified against the test's certificate"

# Halvedo.def is in MinGW's dialect (dlltool's): Microsoft's tools take ComSend_Str@4 for a
# name of its own, so an import library made from it by them (lld-link /def standing in for
# lib.exe) cannot be; Visual C++ hosts link lib/Halvedo.lib, as above (docs/integrating.md).
if [ "$platform" = win32 ]; then
  printf 'int __stdcall ComSend_Str(const char *text) { return text != 0; }\n' >"$work/stand_in.c"
  clang --target="$target" -ffreestanding -O2 -c "$work/stand_in.c" -o "$work/stand_in.obj"
  status=0
  lld-link /nologo /dll /noentry /nodefaultlib /machine:x86 /def:"$root/lib/Halvedo.def" "$work/stand_in.obj" \
    /out:"$work/from_def.dll" /implib:"$work/from_def.lib" >"$work/from_def.out" 2>&1 || status=$?
  [ "$status" -ne 0 ] && grep -q "undefined symbol: ComSend_Str@4" "$work/from_def.out" ||
    { echo "FAIL: lld-link /def took Halvedo.def (exit status $status):"; cat "$work/from_def.out"; exit 1; }
  echo "ok   lld-link /def: Halvedo.def is MinGW's: $(head -1 "$work/from_def.out")"
fi
