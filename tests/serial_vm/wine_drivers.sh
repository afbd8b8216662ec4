#!/usr/bin/env bash
# The Windows build's halvedo-send.exe and api_com.dll under Wine on the kernel's own serial
# drivers, in one boot of the rig: the prefix is made here before the boot (the guest, under
# TCG, takes about a minute for it), its COM5 mapped to the guest's /dev/ttyUSB0 (ftdi_sio),
# COM6 to /dev/ttyS1 (8250) and COM7 to the adapter's /dev/serial/by-id/ name; the guest links
# it into its tmpfs (wine_cases.py).
#   wine_drivers.sh KERNEL_TREE WORK_DIR BUILD_DIR
set -euo pipefail
kernel=$1 build=$3
mkdir -p "$2"
work=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
# The adapter's serial number, and the name udev's rule gives it from the sysfs of QEMU's FT232.
serial=HV0000
by_id=usb-QEMU_QEMU_USB_SERIAL_${serial}-if00-port0
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
started=$(date +%s%N)
wineserver -k >/dev/null 2>&1 || true
rm -rf "$WINEPREFIX"
wineboot -i >/dev/null 2>&1 || { echo "wine_drivers: wineboot -i failed"; exit 1; }
for port in COM5=/dev/ttyUSB0 COM6=/dev/ttyS1 COM7=/dev/serial/by-id/$by_id; do
  wine reg add "HKLM\\Software\\Wine\\Ports" /v "${port%%=*}" /d "${port#*=}" /f >/dev/null 2>&1 ||
    { echo "wine_drivers: could not map ${port%%=*}"; exit 1; }
done
wineserver -k >/dev/null 2>&1 || true
wineserver -w
# Wine makes the links when it starts: once here, so the copy the guest takes has them.
rm -f "$WINEPREFIX"/dosdevices/com*
wine cmd /c exit >/dev/null 2>&1
wineserver -w
for link in com5=/dev/ttyUSB0 com6=/dev/ttyS1 com7=/dev/serial/by-id/$by_id; do
  [ "$(readlink "$WINEPREFIX/dosdevices/${link%%=*}")" = "${link#*=}" ] ||
    { echo "wine_drivers: the prefix's ${link%%=*} is $(readlink "$WINEPREFIX/dosdevices/${link%%=*}")"; exit 1; }
done
echo "wine_drivers: the prefix made in $(( ($(date +%s%N) - started) / 1000000 )) ms"
exec python3 "$here/rig.py" --kernel "$kernel" --work "$work" --limit 1500 \
  --suite "$here/wine_cases.py" -- build="$build" prefix="$WINEPREFIX" serial=$serial by_id="$by_id"
