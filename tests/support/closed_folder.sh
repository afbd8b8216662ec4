#!/bin/sh
# The first folder on PATH's way that nobody (user 65534) cannot enter, with its mode, as
# "FOLDER (mode 700)"; nothing and exit status 1 when nobody can enter every one. A clone in a
# folder only its owner enters (as mktemp -d makes them, and many home folders are) is out of
# reach of the tests that run a program as nobody. Run as root.
#   closed_folder.sh PATH
set -u
path=$(realpath -m -- "$1")
folders=
while :; do
  folders="$path
$folders"
  [ "$path" = / ] && break
  path=$(dirname -- "$path")
done
printf '%s' "$folders" | while IFS= read -r folder; do
  [ -d "$folder" ] || exit 1  # what does not exist is not closed
  if ! setpriv --reuid=65534 --regid=65534 --clear-groups test -x "$folder"; then
    echo "$folder (mode $(stat -c %a -- "$folder"))"
    exit 2
  fi
done
[ $? -eq 2 ]
