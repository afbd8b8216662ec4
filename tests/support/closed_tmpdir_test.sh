#!/bin/sh
# closed_folder_test.py with TMPDIR inside a folder only its owner enters (a TMPDIR in a home
# folder of mode 700): it cannot make there a folder nobody reaches, so it must be skipped
# (exit status 77), naming that folder and its mode, never fail. Run as root.
#   closed_tmpdir_test.sh PYTHON CLOSED_FOLDER_TEST CTEST TESTS_BUILD_DIR SOURCE_DIR WORK_DIR
set -u
python=$1 test=$2 ctest=$3 tests_build=$4 source=$5 work=$6
rm -rf "$work" && mkdir -p "$work" && chmod 755 "$work"
home=$(mktemp -d "$work/home.XXXXXX")  # mode 700
mkdir "$home/tmp"
# The first closed folder on the way: $home, or one above it where the build tree is closed too.
closed=$(sh "$source/tests/support/closed_folder.sh" "$home/tmp")
output=$(TMPDIR=$home/tmp "$python" "$test" "$ctest" "$tests_build" "$source" "$work/run" 2>&1)
status=$?
left=$(ls -A "$home/tmp")
rm -rf "$home"
printf '%s\n' "$output"
if [ "$status" -ne 77 ]; then
  echo "FAIL: exit status $status with TMPDIR in $closed, not 77 (skipped)"
  exit 1
fi
case $output in
  *"nobody cannot enter $closed,"*) ;;
  *) echo "FAIL: skipped without naming $closed"; exit 1 ;;
esac
if [ -n "$left" ]; then
  echo "FAIL: left in TMPDIR: $left"
  exit 1
fi
echo "ok   skipped, naming $closed"
