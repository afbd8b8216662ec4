#!/usr/bin/env bash
# The Debian packages as a distribution takes them: the project configured with
# -DCMAKE_INSTALL_PREFIX=/usr alone (the multiarch library folder follows), built, packaged by
# cpack, checked by lintian (no error, no warning; the informational tags are listed), and
# unpacked with dpkg-deb -x into a scratch root, never installed: there a host is built with
# pkg-config and with find_package and sends a line through the packaged reference
# libapi_com.so, as does the packaged halvedo-send; and what the packages say of themselves:
# each one's fields, files and modes, the versions pkg-config and find_package accept, the
# manual pages. Then the install test of the same build, whose library folder is the multiarch
# one; last a device vendor's package made as the guide says, put in the reference one's place
# as apt does it, in a dpkg database and root of the test's own (dpkg --root; the system's
# packages are never touched).
#   debian_package_test.sh SOURCE_DIR WORK_DIR GUIDE
set -euo pipefail
source=$1 work=$2 guide=$3
rm -rf "$work"
mkdir -p "$work"
build=$work/build
cmake -S "$source" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DHALVEDO_BUILD_BENCH=OFF >"$work/configure.log" 2>&1 ||
  { echo "FAIL: configure"; cat "$work/configure.log"; exit 1; }
cmake --build "$build" -j 4 >"$work/build.log" 2>&1 || { echo "FAIL: build"; tail -n 30 "$work/build.log"; exit 1; }
(cd "$build" && cpack >"$work/cpack.log" 2>&1) || { echo "FAIL: cpack"; cat "$work/cpack.log"; exit 1; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(cc -print-multiarch)
libdir=usr/lib/$multiarch
[ -n "$multiarch" ] && grep -qx "CMAKE_INSTALL_LIBDIR:PATH=lib/$multiarch" "$build/CMakeCache.txt" ||
  { echo "FAIL: -DCMAKE_INSTALL_PREFIX=/usr gave $(grep '^CMAKE_INSTALL_LIBDIR' "$build/CMakeCache.txt"), not lib/$multiarch"; exit 1; }
packages=(libhalvedo1 libhalvedo-dev halvedo-tools libapi-com-reference)
debs=()
for package in "${packages[@]}"; do
  deb=$build/${package}_${version}_$arch.deb
  [ -f "$deb" ] || { echo "FAIL: cpack made no $deb:"; ls "$build"/*.deb; exit 1; }
  debs+=("$deb")
done
[ "$(ls "$build"/*.deb | wc -l)" -eq ${#packages[@]} ] || { echo "FAIL: other packages:"; ls "$build"/*.deb; exit 1; }
echo "ok   cpack: ${packages[*]} ($version, $arch)"

# cpack -G DEB in a build of another prefix (the default /usr/local) refuses, naming the option:
# its packages would have neither the multiarch library folder nor lintian's approval.
other=$work/usr-local
cmake -S "$source" -B "$other" -DBUILD_TESTING=OFF -DHALVEDO_BUILD_BENCH=OFF >"$work/usr-local.log" 2>&1 ||
  { echo "FAIL: configure with the default prefix"; cat "$work/usr-local.log"; exit 1; }
status=0
(cd "$other" && cpack -G DEB >>"$work/usr-local.log" 2>&1) || status=$?
[ "$status" -ne 0 ] && grep -q -- "-DCMAKE_INSTALL_PREFIX=/usr" "$work/usr-local.log" && ! ls "$other"/*.deb >/dev/null 2>&1 ||
  { echo "FAIL: cpack -G DEB with the prefix /usr/local: exit status $status:"; tail -n 5 "$work/usr-local.log"; exit 1; }
echo "ok   cpack -G DEB with the prefix /usr/local: refused, $(grep -o 'The Debian packages.*' "$work/usr-local.log" | head -1)"

# lintian: not one error or warning. The informational tags, and the overrides with their
# reasons, are printed.
lintian -I --show-overrides --tag-display-limit 0 "${debs[@]}" >"$work/lintian.out" 2>"$work/lintian.err" || true
if grep -q '^[EWX]:' "$work/lintian.out" || ! grep -q '^O: libapi-com-reference: shared-library-lacks-version' "$work/lintian.out"; then
  echo "FAIL lintian:"; cat "$work/lintian.out" "$work/lintian.err"; exit 1
fi
echo "ok   lintian: 0 errors, 0 warnings; informational and overridden:"
sed 's/^/       /' "$work/lintian.out"

field() { dpkg-deb -f "$build/${1}_${version}_$arch.deb" "$2"; }
# The fields that tie the packages together, as a table: package, field, value (a regular
# expression, whole); shlibs-made ones after the comma.
while read -r package name expected; do
  value=$(field "$package" "$name")
  [[ "$value" =~ ^$expected$ ]] || { echo "FAIL $package: $name is '$value', expected '$expected'"; exit 1; }
  echo "ok   $package $name: $value"
done <<TABLE
libhalvedo1 Depends libapi-com,\ libc6.*
libhalvedo1 Section libs
libhalvedo-dev Depends libhalvedo1\ \(=\ $version\),\ libapi-com
libhalvedo-dev Section libdevel
halvedo-tools Depends libhalvedo1\ \(=\ $version\),\ libc6.*
halvedo-tools Section utils
libapi-com-reference Provides libapi-com
libapi-com-reference Conflicts libapi-com
libapi-com-reference Replaces libapi-com
TABLE
# Control files: the library packages' ldconfig trigger, the symbols and shlibs of
# libHalvedo.so.1, and no maintainer script at all.
for package in libhalvedo1 libapi-com-reference; do
  trigger=$(dpkg-deb -I "$build/${package}_${version}_$arch.deb" triggers)
  [ "$trigger" = "activate-noawait ldconfig" ] || { echo "FAIL $package: triggers is '$trigger'"; exit 1; }
done
symbols=$(dpkg-deb -I "$build/libhalvedo1_${version}_$arch.deb" symbols)
grep -qx " ComSend_Str@HALVEDO_1 1.0.0" <<<"$symbols" || { echo "FAIL: libhalvedo1's symbols: $symbols"; exit 1; }
shlibs=$(dpkg-deb -I "$build/libhalvedo1_${version}_$arch.deb" shlibs)
[ "$shlibs" = "libHalvedo 1 libhalvedo1 (>= $version)" ] || { echo "FAIL: libhalvedo1's shlibs: $shlibs"; exit 1; }
for deb in "${debs[@]}"; do
  scripts=$(dpkg-deb -I "$deb" | grep -oE ' (preinst|postinst|prerm|postrm) ' || true)
  [ -z "$scripts" ] || { echo "FAIL: $(basename "$deb") has maintainer scripts:$scripts"; exit 1; }
done
echo "ok   triggers, symbols ($(grep -c '@' <<<"$symbols") symbols), shlibs ($shlibs), no maintainer scripts"

# What each package holds: its own copyright and changelog; the .pc 0644; the manual pages
# compressed, halvedo-try's a link to halvedo-send's.
listing() { dpkg-deb -c "$build/${1}_${version}_$arch.deb" | awk '{ s = $1 " " $6; if ($7 != "") s = s " " $7 " " $8; print s }'; }
for package in "${packages[@]}"; do
  for file in copyright changelog.gz; do
    listing "$package" | grep -q "^-rw-r--r-- ./usr/share/doc/$package/$file$" ||
      { echo "FAIL $package: no usr/share/doc/$package/$file"; listing "$package"; exit 1; }
  done
done
while read -r package expected; do
  listing "$package" | grep -qx -- "$expected" || { echo "FAIL $package: no '$expected' in:"; listing "$package"; exit 1; }
done <<TABLE
libhalvedo1 -rw-r--r-- ./$libdir/libHalvedo.so.1.0.0
libhalvedo1 lrwxrwxrwx ./$libdir/libHalvedo.so.1 -> libHalvedo.so.1.0.0
libhalvedo-dev lrwxrwxrwx ./$libdir/libHalvedo.so -> libHalvedo.so.1
libhalvedo-dev -rw-r--r-- ./$libdir/pkgconfig/halvedo.pc
libhalvedo-dev -rw-r--r-- ./usr/include/halvedo.h
halvedo-tools -rwxr-xr-x ./usr/bin/halvedo-send
halvedo-tools -rwxr-xr-x ./usr/bin/halvedo-try
halvedo-tools -rw-r--r-- ./usr/share/man/man1/halvedo-send.1.gz
halvedo-tools lrwxrwxrwx ./usr/share/man/man1/halvedo-try.1.gz -> halvedo-send.1.gz
halvedo-tools -rw-r--r-- ./$libdir/halvedo/try/libapi_com.so
libapi-com-reference -rw-r--r-- ./$libdir/libapi_com.so
TABLE
echo "ok   each package's copyright and changelog; the .pc 0644; the manual pages compressed"
# Every file and folder of every package dated SOURCE_DATE_EPOCH, whenever cpack ran: the
# builder's, or the release's date (CHANGELOG.md's first heading) at noon UTC.
if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then dated=$(TZ=UTC date -d "@$SOURCE_DATE_EPOCH" '+%F %H:%M')
else dated="$(grep -m1 '^## ' "$source/CHANGELOG.md" | grep -o '[0-9]\{4\}-[0-9][0-9]-[0-9][0-9]') 12:00"; fi
for deb in "${debs[@]}"; do
  other=$(TZ=UTC dpkg-deb -c "$deb" | awk -v d="$dated" '$4 " " $5 != d' || true)
  [ -z "$other" ] || { echo "FAIL: $(basename "$deb") holds files not dated $dated:"; echo "$other" | head -5; exit 1; }
done
echo "ok   every file of the packages dated $dated UTC (SOURCE_DATE_EPOCH)"

# Unpacked into a scratch root, as a sysroot.
root=$work/root
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$root"; done
unset API_COM_PORT API_COM_BAUD
capped=$source/scripts/run-capped
loader=(env LD_LIBRARY_PATH="$root/$libdir")
expect() {  # expect NAME TEXT COMMAND...: the command sends TEXT as one line to standard output
  local name=$1 text=$2 status=0
  shift 2
  printf '\r\n%s%160s' "$text" '' >"$work/$name.expected"
  "$capped" "$@" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  [ "$status" -eq 0 ] || { echo "FAIL $name: exit status $status"; cat "$work/$name.err"; exit 1; }
  cmp "$work/$name.expected" "$work/$name.out" || { echo "FAIL $name: other bytes"; exit 1; }
  echo "ok   $name: $(cat "$work/$name.err")"
}
pc=(env PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/$libdir/pkgconfig" pkg-config)
# shellcheck disable=SC2046
cc -o "$work/send_line_pc" "$source/examples/c/send_line.c" $("${pc[@]}" --cflags --libs halvedo)
expect root_pkg_config "built with pkg-config" "${loader[@]}" "$work/send_line_pc" "built with pkg-config"
cmake -S "$source/tests/package/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DEXAMPLES="$source/examples" >"$work/consumer.log" 2>&1 || { echo "FAIL: find_package"; cat "$work/consumer.log"; exit 1; }
cmake --build "$work/consumer" >>"$work/consumer.log" 2>&1 || { echo "FAIL: the find_package build"; cat "$work/consumer.log"; exit 1; }
expect root_find_package "built with find_package" "${loader[@]}" "$work/consumer/send_line" "built with find_package"
# The packaged halvedo-send finds libHalvedo.so.1 from its own folder, and the library its
# libapi_com.so beside it: nothing on the loader's path.
expect root_halvedo_send "the packaged halvedo-send" "$root/usr/bin/halvedo-send" "the packaged halvedo-send"
expect root_halvedo_try "the packaged halvedo-try" "$root/usr/bin/halvedo-try" "the packaged halvedo-try"

# The versions the packages accept: pkg-config's is the whole version; the CMake package takes
# this major alone.
major=${version%%.*} rest=${version#*.}
minor=${rest%%.*}
while read -r check wanted expected; do
  status=0
  case $check in
    pkg-config) "${pc[@]}" --atleast-version="$wanted" halvedo || status=$? ;;
    pkg-config-exact) "${pc[@]}" --exact-version="$wanted" halvedo || status=$? ;;
    find_package | find_package_next_minor)
      prefix=$root/usr
      if [ "$check" = find_package_next_minor ]; then
        # The package as the next minor release ships it: a request for this one still found.
        prefix=$work/next_minor/usr next=$major.$((minor + 1)).0
        rm -rf "$work/next_minor" && mkdir -p "$work/next_minor" && cp -a "$root/usr" "$prefix"
        file=$prefix/${libdir#usr/}/cmake/Halvedo/HalvedoConfigVersion.cmake
        grep -q "^set(PACKAGE_VERSION \"$version\")$" "$file" ||
          { echo "FAIL: HalvedoConfigVersion.cmake sets no PACKAGE_VERSION \"$version\""; exit 1; }
        sed -i "s/\"${version//./\\.}\"/\"$next\"/g" "$file"
      fi
      mkdir -p "$work/${check}_$wanted"
      printf 'cmake_minimum_required(VERSION 3.25)\nproject(wants C)\nfind_package(Halvedo %s REQUIRED)\n' "$wanted" \
        >"$work/${check}_$wanted/CMakeLists.txt"
      cmake -S "$work/${check}_$wanted" -B "$work/${check}_$wanted/build" -DCMAKE_PREFIX_PATH="$prefix" \
        >"$work/${check}_$wanted.log" 2>&1 || status=$?
      # Refused for its version, not for want of the package.
      [ "$status" -eq 0 ] || grep -q "compatible with requested version \"$wanted\"" "$work/${check}_$wanted.log" ||
        { echo "FAIL: $check $wanted failed for another reason:"; cat "$work/${check}_$wanted.log"; exit 1; } ;;
  esac
  if { [ "$expected" = accepts ] && [ "$status" -ne 0 ]; } || { [ "$expected" = refuses ] && [ "$status" -eq 0 ]; }; then
    echo "FAIL: $check $wanted: exit status $status, expected it $expected"; exit 1
  fi
  echo "ok   $check $wanted: $expected"
done <<TABLE
pkg-config $version accepts
pkg-config-exact $version accepts
pkg-config $major.$((minor + 1)).0 refuses
pkg-config $((major + 1)).0.0 refuses
find_package $version accepts
find_package $major.0 accepts
find_package $major.$((minor + 1)) refuses
find_package $((major + 1)) refuses
find_package 0.9 refuses
find_package_next_minor $major.$minor accepts
TABLE

# The manual pages: section 1, the project's version, halvedo-try's the same page.
for page in halvedo-send halvedo-try; do
  title=$(gzip -dc "$root/usr/share/man/man1/$page.1.gz" | grep '^\.TH ')
  [[ "$title" =~ ^\.TH\ HALVEDO-SEND\ 1\ [0-9]+\ \"Halvedo\ $version\" ]] ||
    { echo "FAIL: $page.1.gz's title is '$title'"; exit 1; }
  MANPATH=$root/usr/share/man MANPAGER=cat man 1 "$page" 2>/dev/null | grep -q "halvedo-try" ||
    { echo "FAIL: man 1 $page in the scratch root"; exit 1; }
done
echo "ok   manual pages: $title"

# The install test on this build: its library folder is lib/$multiarch.
"$source/tests/package/installed_package_test.sh" "$build" "$source" "$work/installed" "$guide" >"$work/installed.log" 2>&1 ||
  { echo "FAIL: installed_package_test.sh on the /usr build:"; cat "$work/installed.log"; exit 1; }
echo "ok   installed_package_test.sh on the /usr build: $(grep -c '^ok' "$work/installed.log") checks passed"

# A device vendor's libapi_com.so packaged as the guide says (integrating.md, "Packaging a
# device's libapi_com.so"): lintian finds no error and no warning in it, and it takes the
# reference one's place as the guide says it is installed (apt, not dpkg -i), in a dpkg
# database of its own (the
# system's packages copied, so that the C run time is there; no file of the system touched):
# the reference package removed, libhalvedo1 still installed, and the packaged
# halvedo-send's line handed to the device's com_send.
vendor=libapi-com-acme
tree=$work/$vendor
mkdir -p "$tree/DEBIAN" "$tree/$libdir" "$tree/usr/share/doc/$vendor" "$tree/usr/share/lintian/overrides"
printf '#include <stdint.h>\n#include <unistd.h>\nint32_t com_send(const char *buf, int32_t count) { return (int32_t)write(1, buf, (size_t)count) + 1000; }\n' \
  >"$work/acme.c"
cc -shared -fPIC -O2 -Wl,-soname,libapi_com.so -Wl,-z,relro,-z,now -o "$tree/$libdir/libapi_com.so" "$work/acme.c"
strip --strip-unneeded --remove-section=.comment "$tree/$libdir/libapi_com.so"
chmod 0644 "$tree/$libdir/libapi_com.so"
cp "$root/usr/share/doc/libapi-com-reference/copyright" "$root/usr/share/doc/libapi-com-reference/changelog.gz" \
  "$tree/usr/share/doc/$vendor/"
echo "activate-noawait ldconfig" >"$tree/DEBIAN/triggers"
printf '%s: shared-library-lacks-version\n%s: package-name-doesnt-match-sonames\n' "$vendor" "$vendor" \
  >"$tree/usr/share/lintian/overrides/$vendor"
cat >"$tree/DEBIAN/control" <<CONTROL
Package: $vendor
Version: 2.0.0
Architecture: $arch
Maintainer: Acme Devices <packages@acme.example>
Depends: libc6
Provides: libapi-com
Conflicts: libapi-com
Replaces: libapi-com
Section: libs
Priority: optional
Description: Acme's communications library, libapi_com.so
 The communications library of Acme's printers, with which Halvedo's
 libHalvedo.so.1 sends its lines to the device.
CONTROL
vendor_deb=$work/${vendor}_2.0.0_$arch.deb
dpkg-deb --root-owner-group -b "$tree" "$vendor_deb" >/dev/null
lintian -I "$vendor_deb" >"$work/vendor.lintian" 2>&1 || true
! grep -q '^[EW]:' "$work/vendor.lintian" || { echo "FAIL: lintian on the vendor's package:"; cat "$work/vendor.lintian"; exit 1; }
echo "ok   the vendor's $vendor as the guide packages it: lintian, 0 errors, 0 warnings"
admin=$work/dpkg-root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
cp /var/lib/dpkg/status "$admin/status"
touch "$admin/available"
dpkg_root=(dpkg --root="$work/dpkg-root" --admindir="$admin" --force-not-root --force-script-chrootless --log=/dev/null)
"${dpkg_root[@]}" -i "${debs[@]}" >"$work/dpkg-install.log" 2>&1 ||
  { echo "FAIL: dpkg -i of the packages in a root of their own:"; cat "$work/dpkg-install.log"; exit 1; }
# dpkg -i alone refuses it while the reference package is there, as the guide warns.
! "${dpkg_root[@]}" -i "$vendor_deb" >"$work/dpkg-vendor.log" 2>&1 &&
  grep -q "conflicting packages - not installing $vendor" "$work/dpkg-vendor.log" ||
  { echo "FAIL: dpkg -i $vendor_deb over libapi-com-reference, not refused as the guide says:"; cat "$work/dpkg-vendor.log"; exit 1; }
# What the guide gives: apt installs the device's package in the reference one's place.
apt-get -s -o Dir::State::status="$admin/status" -o Debug::NoLocking=1 install "$vendor_deb" >"$work/apt.log" 2>&1 ||
  { echo "FAIL: apt-get -s install $vendor_deb:"; cat "$work/apt.log"; exit 1; }
grep -q '^Remv libapi-com-reference ' "$work/apt.log" && grep -q "^Inst $vendor " "$work/apt.log" ||
  { echo "FAIL: apt would not put $vendor in libapi-com-reference's place:"; cat "$work/apt.log"; exit 1; }
# Which is what apt then has dpkg do: the reference removed, libhalvedo1's dependency left
# broken for that moment, then the device's package installed.
"${dpkg_root[@]}" --force-depends -r libapi-com-reference >"$work/dpkg-swap.log" 2>&1 &&
  "${dpkg_root[@]}" -i "$vendor_deb" >>"$work/dpkg-swap.log" 2>&1 ||
  { echo "FAIL: the reference package replaced by $vendor:"; cat "$work/dpkg-swap.log"; exit 1; }
# (The copied database lists no files of the system's packages: dpkg-query warns of each.)
owner=$("${dpkg_root[@]}" -S "/$libdir/libapi_com.so" 2>/dev/null)
state=$(dpkg-query --admindir="$admin" -W -f '${Package} ${db:Status-Abbrev}\n' libhalvedo1 "$vendor" libapi-com-reference \
  2>/dev/null | tr -s ' \n' ' ' || true)
audit=$("${dpkg_root[@]}" --audit libhalvedo1 libhalvedo-dev halvedo-tools "$vendor" 2>&1)
[ "$owner" = "$vendor: /$libdir/libapi_com.so" ] && [ "$state" = "$vendor ii libhalvedo1 ii " ] && [ -z "$audit" ] ||
  { echo "FAIL: after the swap: '$owner'; '$state'; audit: $audit"; exit 1; }
"$capped" "$work/dpkg-root/usr/bin/halvedo-send" "to the device" >"$work/vendor.out" 2>"$work/vendor.err" ||
  { echo "FAIL: halvedo-send with the vendor's libapi_com.so:"; cat "$work/vendor.err"; exit 1; }
printf '\r\n%s%160s' "to the device" '' | cmp - "$work/vendor.out" && grep -q "1175" "$work/vendor.err" ||
  { echo "FAIL: halvedo-send's line did not reach the vendor's com_send:"; cat "$work/vendor.err"; exit 1; }
echo "ok   apt puts $vendor in libapi-com-reference's place ($owner); halvedo-send: $(cat "$work/vendor.err")"
# halvedo-try still tries things out without the device, as its manual says: its line goes
# to standard output through the reference libapi_com.so, none to the vendor's com_send.
"$capped" "$work/dpkg-root/usr/bin/halvedo-try" "not to the device" >"$work/vendor_try.out" 2>"$work/vendor_try.err" ||
  { echo "FAIL: halvedo-try beside the vendor's package:"; cat "$work/vendor_try.err"; exit 1; }
printf '\r\n%s%160s' "not to the device" '' | cmp - "$work/vendor_try.out" && grep -qx "line 1: result 179" "$work/vendor_try.err" ||
  { echo "FAIL: halvedo-try beside the vendor's package did not use the reference libapi_com.so:"; cat "$work/vendor_try.err"; exit 1; }
echo "ok   halvedo-try beside $vendor: $(cat "$work/vendor_try.err"), the reference libapi_com.so's"
