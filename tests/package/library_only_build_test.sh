#!/usr/bin/env bash
# A packager's build: the library, the reference api_com and halvedo-send alone, without the
# tests and benchmarks, configured where GoogleTest and Google Benchmark cannot be found (for
# Windows also without the MSVC import library, so without llvm-dlltool), then halvedo-send
# sending one line.
#   library_only_build_test.sh SOURCE_DIR WORK_DIR [TOOLCHAIN_FILE EMULATOR]
set -euo pipefail
source=$1 work=$2 toolchain=${3:-} emulator=${4:-$1/scripts/run-capped}  # Linux: a program that writes without end is stopped
rm -rf "$work"
mkdir -p "$work"
hidden=(-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
if [ -n "$toolchain" ]; then  # and no MSVC import library, so no llvm-dlltool
  hidden+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DHALVEDO_MSVC_IMPORT_LIBRARY=OFF)
fi
if ! cmake -S "$source" -B "$work/build" -DBUILD_TESTING=OFF -DHALVEDO_BUILD_BENCH=OFF "${hidden[@]}" \
     >"$work/configure.log" 2>&1; then
  echo "FAIL: the library-only build does not configure without GoogleTest and Google Benchmark"
  cat "$work/configure.log"; exit 1
fi
echo "ok   configured with GoogleTest and Google Benchmark hidden"
if [ -n "$toolchain" ] && grep -q '^LLVM_DLLTOOL' "$work/build/CMakeCache.txt"; then
  echo "FAIL: llvm-dlltool was looked for without the MSVC import library"; exit 1
fi
cmake --build "$work/build" -j 4 >"$work/build.log" 2>&1 || { echo "FAIL: the build"; tail -n 30 "$work/build.log"; exit 1; }
for target in tests bench; do
  [ ! -e "$work/build/$target" ] || { echo "FAIL: $target/ was configured"; exit 1; }
done
# A program or library built with its system calls open to the tests (a seam) is the tests'.
seams=$(cd "$work/build" && find . -type f -name '*seam*' ! -path '*/CMakeFiles/*')
[ -z "$seams" ] || { echo "FAIL: the tests' seams were built: $seams"; exit 1; }
echo "ok   built: $(cd "$work/build" && ls -p | grep -v / | grep -Ei '^(lib)?(halvedo|api_com)' | tr '\n' ' ')"

printf '\r\n%s%160s' "a packager's build" '' >"$work/expected"
program=$work/build/halvedo-send
[ -n "$toolchain" ] && program=$program.exe
(cd "$work/build" && env -u API_COM_PORT "$emulator" "$program" "a packager's build") >"$work/out" 2>"$work/err" ||
  { echo "FAIL: halvedo-send: exit status $?"; cat "$work/err"; exit 1; }
cmp "$work/expected" "$work/out" || { echo "FAIL: halvedo-send sent other bytes"; exit 1; }
echo "ok   halvedo-send: $(cat "$work/err")"
