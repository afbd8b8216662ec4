#!/usr/bin/env bash
# The Linux install into DESTDIR with --prefix / by someone who cannot write the build tree
# (nobody, when this runs as root): the same files as an install into a prefix, halvedo.pc's
# paths /LIBDIR and /include. CMake itself writes install_manifest.txt in the build tree, which may
# fail; nothing else may. cmake --install reads the build tree where it is, so where nobody
# cannot enter it (a clone in a folder only its owner enters) this is not run: exit status 77.
#   staged_install_test.sh BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
build=$1 source=$2 work=$3
installer=()
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
  if closed=$("$source/tests/support/closed_folder.sh" "$build"); then
    echo "not run as nobody: nobody cannot enter $closed, which holds the build tree $build"
    exit 77
  fi
  installer=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  ! "${installer[@]}" test -w "$build" || { echo "FAIL: the build tree is writable by nobody"; exit 1; }
fi
lib=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
staged=$work/staged
mkdir "$staged"
[ ${#installer[@]} -eq 0 ] || chown 65534:65534 "$staged"
status=0
(cd "$staged" && DESTDIR=$staged "${installer[@]}" cmake --install "$build" --prefix / >/dev/null 2>"$work/staged.err") || status=$?
errors=$(grep -c "CMake Error" "$work/staged.err" || true)
if [ "$errors" -gt 1 ] || { [ "$status" -ne 0 ] && [ "$errors" -eq 0 ]; } ||
   { [ "$errors" -eq 1 ] && ! grep -A3 "CMake Error" "$work/staged.err" | grep -q "/install_manifest.txt$"; }; then
  echo "FAIL staged: exit status $status, standard error:"; cat "$work/staged.err"; exit 1
fi
[ "$(cd "$staged" && find . ! -type d | sort)" = "$(cd "$prefix" && find . ! -type d | sort)" ] ||
  { echo "FAIL staged: other files than in $prefix:"; diff <(cd "$staged" && find . ! -type d | sort) <(cd "$prefix" && find . ! -type d | sort); exit 1; }
pc_paths=$(for variable in libdir includedir; do
  PKG_CONFIG_PATH=$staged/$lib/pkgconfig pkg-config --variable="$variable" halvedo || echo "(none)"; done | tr '\n' ' ')
[ "$pc_paths" = "/$lib /include " ] || { echo "FAIL: installed with --prefix /, halvedo.pc names: $pc_paths"; exit 1; }
echo "ok   staged with --prefix /${installer:+ by nobody}: the same files, halvedo.pc names $pc_paths"
