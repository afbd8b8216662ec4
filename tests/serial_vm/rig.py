#!/usr/bin/env python3
"""The serial-driver rig: boots Debian's kernel in QEMU with this machine's root over 9p, an FTDI
adapter (ftdi_sio on qemu-xhci) and a second 16550 UART (8250), and plays the device at the other
end of each: it reads at the pace it is told, sends XOFF and XON, checks each line's framing and
records every byte. The guest (guest.py, in a chroot into this machine's root) runs the suites it
is given and asks for each step on its console with a marker; this side answers there, and
unplugs and plugs back the adapter through QEMU's monitor when a marker says so.

  rig.py --kernel TREE --work DIR [--suite FILE]... [--accel auto|tcg|kvm] [--limit SECONDS]

TREE is an unpacked linux-image package (scripts/fetch-guest-kernel). Each suite is a Python
file whose `cases` the guest runs in the same boot, in order, with the environment the command
line gives after `--`. Exits 0 only when the guest booted, every case said ok and the guest said
it was done; otherwise it says why.
"""

import argparse
import ctypes
import fcntl
import gzip
import hashlib
import os
import select
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
F_SETPIPE_SZ = 1031
FILL = b" " * 160

# Modules loaded in this order: 9p over virtio, then USB and the FTDI driver.
MODULES = [
    "drivers/virtio/virtio_ring.ko", "drivers/virtio/virtio.ko",
    "drivers/virtio/virtio_pci_legacy_dev.ko", "drivers/virtio/virtio_pci_modern_dev.ko",
    "drivers/virtio/virtio_pci.ko", "fs/netfs/netfs.ko", "fs/fscache/fscache.ko",
    "net/9p/9pnet.ko", "net/9p/9pnet_virtio.ko", "fs/9p/9p.ko",
    "drivers/usb/common/usb-common.ko", "drivers/usb/core/usbcore.ko",
    "drivers/usb/host/xhci-hcd.ko", "drivers/usb/host/xhci-pci.ko",
    "drivers/usb/serial/usbserial.ko", "drivers/usb/serial/ftdi_sio.ko",
]

INIT = r"""#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
echo "@rig 0 booted $(cut -d' ' -f1 /proc/uptime)" > /dev/ttyS0
for m in /modules/*.ko; do insmod "$m" || echo "@rig 0 fail insmod $m" > /dev/ttyS0; done
[ "$1" = probe ] && { echo "@rig 0 done" > /dev/ttyS0; poweroff -f; }
mkdir -p /host
mount -t 9p -o trans=virtio,version=9p2000.L,ro host /host ||
  { echo "@rig 0 fail mount 9p" > /dev/ttyS0; poweroff -f; }
mount -t proc proc /host/proc && mount -t sysfs sys /host/sys &&
  mount -t devtmpfs dev /host/dev && mkdir -p /host/dev/pts && mount -t devpts devpts /host/dev/pts &&
  mount -t tmpfs run /host/run ||
  { echo "@rig 0 fail mounts in the chroot" > /dev/ttyS0; poweroff -f; }
chroot /host /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/run TMPDIR=/run LANG=C.UTF-8 \
  @COMMAND@ < /dev/ttyS0 > /dev/ttyS0 2>&1
echo "@rig 0 fail the guest program ended with status $?" > /dev/ttyS0
poweroff -f
"""


def cpio_newc(entries):
    """A newc cpio archive of (name, mode, data) entries, directories before their files."""
    out = bytearray()
    for ino, (name, mode, data) in enumerate(entries + [("TRAILER!!!", 0, b"")], 1):
        encoded = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(encoded), 0]
        out += b"070701" + b"".join(b"%08X" % f for f in fields) + encoded
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def make_initramfs(kernel_tree, path, command):
    release = os.listdir(os.path.join(kernel_tree, "lib/modules"))[0]
    modules = os.path.join(kernel_tree, "lib/modules", release, "kernel")
    entries = [(d, stat.S_IFDIR | 0o755, b"") for d in ("bin", "proc", "sys", "dev", "modules")]
    with open("/bin/busybox", "rb") as f:
        entries.append(("bin/busybox", stat.S_IFREG | 0o755, f.read()))
    for i, module in enumerate(MODULES):
        with open(os.path.join(modules, module), "rb") as f:
            entries.append(("modules/%02d-%s" % (i, os.path.basename(module)),
                            stat.S_IFREG | 0o644, f.read()))
    init = INIT.replace("@COMMAND@", command).encode()
    entries.append(("init", stat.S_IFREG | 0o755, init))
    with open(path, "wb") as f:
        f.write(gzip.compress(cpio_newc(entries), 1))


def end_with_parent(parent):
    """For QEMU's process, before it starts: killed when the rig ends, however it ends. A QEMU
    left behind would run on, stuck writing to a device nobody reads, deaf to SIGTERM."""
    def prepare():
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:  # the rig ended before the line above
            os._exit(1)
    return prepare


class Device:
    """The device at the host's end of one port: a pair of FIFOs of one page each, which QEMU's
    pipe chardev writes (PATH.out) and reads (PATH.in), so that what the device has not read
    holds the guest's port after a page, as a slow device would."""

    def __init__(self, path):
        self.path = path
        for end in (".in", ".out"):
            if os.path.exists(path + end):
                os.unlink(path + end)
            os.mkfifo(path + end)
        self.lock = threading.Lock()
        self.pace = None  # bytes a second; None: as fast as they come; 0: reads nothing
        self.holds = 0  # each hold and pace asked for: a hold's end ends only its own
        self.clear()
        self.reader = self.writer = None

    def attach(self):
        """Opens the FIFOs once QEMU has them open (read-write, so neither end blocks)."""
        self.reader = os.open(self.path + ".out", os.O_RDWR | os.O_NONBLOCK)
        self.writer = os.open(self.path + ".in", os.O_RDWR | os.O_NONBLOCK)
        for fd in (self.reader, self.writer):
            fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
        threading.Thread(target=self.run, daemon=True).start()

    def clear(self):
        with self.lock:
            self.data = bytearray()
            self.first = self.last = None  # when the device took its first and last byte

    def run(self):
        budget, then = 0.0, time.monotonic()
        while True:
            now = time.monotonic()
            pace = self.pace
            if pace == 0:
                budget, then = 0.0, now
                time.sleep(0.005)
                continue
            want = 65536
            if pace is not None:
                budget = min(budget + (now - then) * pace, max(16.0, pace * 0.005))
                then = now
                want = int(budget)
                if want < 1:
                    time.sleep(max(0.001, (1 - budget) / pace))
                    continue
            ready, _, _ = select.select([self.reader], [], [], 0.005)
            if not ready:
                continue
            try:
                chunk = os.read(self.reader, want)
            except BlockingIOError:
                continue
            now = time.monotonic()
            budget -= len(chunk)
            with self.lock:
                self.data += chunk
                if self.first is None:
                    self.first = now
                self.last = now

    def send(self, data):
        os.write(self.writer, data)

    def stats(self):
        """The lines the device took: their number, a digest of their texts (each followed by a
        LF), the first that was not CR LF, a text and 160 spaces, and the bytes after the last
        whole line."""
        with self.lock:
            data = bytes(self.data)
            first, last = self.first, self.last
        texts, bad, rest = [], "-", b""
        if data and not data.startswith(b"\r\n"):
            bad = "start:" + data[:40].hex()
        pieces = data.split(b"\r\n")[1:] if data.startswith(b"\r\n") else []
        for i, piece in enumerate(pieces):
            if piece.endswith(FILL) and b"\r" not in piece and b"\n" not in piece:
                texts.append(piece[:-160])
            elif i == len(pieces) - 1:
                rest = b"\r\n" + piece
            elif bad == "-":
                bad = "line%d:%s" % (len(texts) + 1, piece[:40].hex())
        digest = hashlib.sha1(b"".join(t + b"\n" for t in texts)).hexdigest()[:16]
        span = (last - first) if first is not None else 0.0
        return ("lines=%d digest=%s bad=%s bytes=%d rest=%d span=%.4f"
                % (len(texts), digest, bad, len(data), len(rest), span))

    def idle(self):
        """Seconds since the device last took a byte (-1: none yet)."""
        with self.lock:
            return -1.0 if self.last is None else time.monotonic() - self.last


class Monitor:
    def __init__(self, path):
        self.path = path
        self.sock = None

    def command(self, line):
        if self.sock is None:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.connect(self.path)
            self.read_prompt()
        self.sock.sendall(line.encode() + b"\n")
        return self.read_prompt()

    def read_prompt(self):
        data = b""
        self.sock.settimeout(30)
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("QEMU's monitor closed")
            data += chunk
        # The monitor echoes the command with terminal escapes; what follows it is the answer.
        text = data.decode(errors="replace").replace("\x1b[K", "").replace("\x1b[D", "")
        return " ".join(l.strip() for l in text.splitlines()[1:-1] if l.strip())


class Rig:
    def __init__(self, args):
        self.args = args
        self.work = os.path.abspath(args.work)
        os.makedirs(self.work, exist_ok=True)
        self.devices = {"usb": Device(os.path.join(self.work, "usb")),
                        "uart": Device(os.path.join(self.work, "uart"))}
        self.console = Device(os.path.join(self.work, "console"))
        self.monitor = Monitor(os.path.join(self.work, "monitor.sock"))
        self.adapter = 0  # the number of the adapter plugged in: its QEMU id is ftdiN
        self.results = []
        self.log = open(os.path.join(self.work, "console.log"), "w")

    def qemu_command(self, accel, initramfs, probe):
        command = ["qemu-system-x86_64", "-accel", accel, "-m", "1024", "-smp", "1",
                   "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
                   "-kernel", self.kernel, "-initrd", initramfs,
                   "-append", "console=ttyS0 loglevel=4 panic=-1 rdinit=/init" +
                   (" -- probe" if probe else ""),
                   "-chardev", "pipe,id=console,path=" + self.console.path,
                   "-serial", "chardev:console",
                   "-monitor", "unix:%s,server=on,wait=off" % self.monitor.path]
        if not probe:
            command += ["-chardev", "pipe,id=uart,path=" + self.devices["uart"].path,
                        "-serial", "chardev:uart",
                        "-chardev", "pipe,id=usb,path=" + self.devices["usb"].path,
                        "-device", "qemu-xhci,id=xhci",
                        "-device", "usb-serial,chardev=usb,id=ftdi0,serial=HV%04d" % 0,
                        "-virtfs", "local,path=/,mount_tag=host,security_model=none,"
                                   "readonly=on,multidevs=remap"]
        return command

    def guest_command(self):
        suites = " ".join("--suite " + os.path.abspath(s) for s in self.args.suite)
        return "python3 %s %s -- %s" % (os.path.join(HERE, "guest.py"), suites,
                                        " ".join(self.args.setting))

    def start(self, accel, probe):
        initramfs = os.path.join(self.work, "initramfs-%s.gz" % ("probe" if probe else "run"))
        make_initramfs(self.args.kernel, initramfs, self.guest_command())
        if os.path.exists(self.monitor.path):
            os.unlink(self.monitor.path)
        self.monitor.sock = None
        stderr = open(os.path.join(self.work, "qemu.err"), "w")
        process = subprocess.Popen(self.qemu_command(accel, initramfs, probe),
                                   stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                                   preexec_fn=end_with_parent(os.getpid()))
        return process

    def kvm_answers(self):
        try:
            fd = os.open("/dev/kvm", os.O_RDWR)
        except OSError:
            return False
        try:
            return fcntl.ioctl(fd, 0xAE00) == 12  # KVM_GET_API_VERSION
        except OSError:
            return False
        finally:
            os.close(fd)

    def console_lines(self, deadline):
        """Lines from the guest's console until the deadline; each is logged."""
        buffer = b""
        reader = self.console.reader
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            ready, _, _ = select.select([reader], [], [], min(left, 1.0))
            if not ready:
                if self.process.poll() is not None:
                    return
                continue
            buffer += os.read(reader, 65536)
            while b"\n" in buffer:
                line, buffer = buffer.split(b"\n", 1)
                text = line.decode(errors="replace").strip("\r\x00")
                self.log.write(text + "\n")
                self.log.flush()
                yield text

    def open_console(self):
        self.console.reader = os.open(self.console.path + ".out", os.O_RDWR | os.O_NONBLOCK)
        self.console.writer = os.open(self.console.path + ".in", os.O_RDWR | os.O_NONBLOCK)

    def probe_kvm(self):
        """KVM when /dev/kvm answers and a guest boots on it within 30 s; TCG otherwise."""
        if self.args.accel != "auto":
            return self.args.accel, "asked for"
        if not self.kvm_answers():
            return "tcg", "/dev/kvm does not answer"
        self.process = self.start("kvm", probe=True)
        self.open_console()
        booted = any(l.startswith("@rig 0 done") for l in
                     self.console_lines(time.monotonic() + 30))
        self.process.kill()
        self.process.wait()
        os.close(self.console.reader)
        os.close(self.console.writer)
        return ("kvm", "a KVM guest booted") if booted else \
            ("tcg", "a KVM guest did not boot within 30 s")

    def answer(self, seq, words):
        command = words[0]
        device = self.devices.get(words[1]) if len(words) > 1 else None
        if command == "pace":  # ends a hold too
            device.holds += 1
            device.pace = None if words[2] == "max" else float(words[2])
            return "ok"
        if command == "hold":  # reads nothing for the seconds given, then as fast as they come
            device.pace = 0
            device.holds += 1
            hold = device.holds

            def release():
                if device.holds == hold and device.pace == 0:
                    device.pace = None
            threading.Timer(float(words[2]), release).start()
            return "ok"
        if command == "send":
            device.send(bytes.fromhex(words[2]))
            return "ok"
        if command == "clear":
            device.clear()
            return "ok"
        if command == "stats":
            return device.stats()
        if command == "idle":
            return "%.4f" % device.idle()
        if command == "wait":  # until the device has taken nothing for the seconds given
            quiet, asked = float(words[2]), time.monotonic()
            while time.monotonic() < asked + float(words[3]):
                idle = device.idle()
                if quiet <= idle or (idle < 0 and quiet <= time.monotonic() - asked):
                    break
                time.sleep(0.01)
            return "%.4f" % device.idle()
        if command == "unplug":  # answered once QEMU has let the adapter and its chardev go
            said = self.monitor.command("device_del ftdi%d" % self.adapter)
            limit = time.monotonic() + 10
            while "ftdi%d" % self.adapter in self.monitor.command("info usb"):
                if time.monotonic() > limit:
                    return "error the adapter is still there: %s" % said
                time.sleep(0.05)
            return "ok"
        if command == "plug":
            self.adapter += 1
            # QEMU lets the chardev go some time after the adapter left.
            limit = time.monotonic() + 10
            while True:
                said = self.monitor.command("device_add usb-serial,chardev=usb,id=ftdi%d,"
                                            "serial=%s" % (self.adapter, words[1]))
                if "is in use" not in said or time.monotonic() > limit:
                    break
                time.sleep(0.1)
            if "ftdi%d" % self.adapter not in self.monitor.command("info usb"):
                return "error the adapter was not plugged in: %s" % said
            return "ok"
        return "unknown command " + command

    def run(self):
        boot = os.path.join(self.args.kernel, "boot")
        kernels = [f for f in os.listdir(boot) if f.startswith("vmlinuz-")] \
            if os.path.isdir(boot) else []
        if not kernels:
            print("rig: FAILED: no kernel in %s (scripts/fetch-guest-kernel unpacks one)" % boot)
            return 1
        self.kernel = os.path.join(boot, kernels[0])
        started = time.monotonic()
        accel, why = self.probe_kvm()
        print("rig: %s (%s)" % (accel, why), flush=True)
        self.process = self.start(accel, probe=False)
        self.open_console()
        for device in self.devices.values():
            device.attach()
        booted = done = False
        deadline = started + self.args.limit
        boot_deadline = time.monotonic() + 120
        for line in self.console_lines(deadline):
            at = line.find("@rig ")
            if at < 0:
                continue
            words = line[at + 5:].split()
            if len(words) < 2:
                continue
            seq, kind = words[0], words[1]
            if kind == "booted":
                booted = True
                print("rig: the guest's kernel was up at %s s of its clock, %.1f s from the start"
                      % (words[2], time.monotonic() - started), flush=True)
            elif kind == "fail":
                self.results.append(("FAIL", " ".join(words[2:])))
                print("rig: FAIL " + " ".join(words[2:]), flush=True)
            elif kind == "case":
                status, name, detail = words[2], words[3], " ".join(words[4:])
                self.results.append((status, name))
                print("rig: %-4s %s %s" % (status, name, detail), flush=True)
            elif kind == "note":
                print("rig: note " + " ".join(words[2:]), flush=True)
            elif kind == "done":
                done = True
                break
            else:
                try:
                    reply = self.answer(seq, words[1:])
                except Exception as error:  # the guest is told, and the case fails there
                    reply = "error %s" % error
                os.write(self.console.writer, ("@ok %s %s\n" % (seq, reply)).encode())
            if not booted and time.monotonic() > boot_deadline:
                break
        elapsed = time.monotonic() - started
        if self.process.poll() is None:
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        failed = [name for status, name in self.results if status != "ok"]
        if not booted:
            print("rig: FAILED: the guest did not boot (%s); QEMU said: %s; console in %s"
                  % (accel, open(os.path.join(self.work, "qemu.err")).read().strip()[-400:] or
                     "nothing", self.log.name))
            return 1
        if not done:
            if time.monotonic() < deadline:
                print("rig: FAILED: the guest powered off before it said it was done (QEMU "
                      "ended %s); console in %s" % (self.process.returncode, self.log.name))
            else:
                print("rig: FAILED: the guest did not say it was done within %d s; console in %s"
                      % (self.args.limit, self.log.name))
            return 1
        if failed:
            print("rig: FAILED: %s (console in %s)" % (" ".join(failed), self.log.name))
            return 1
        print("rig: %d cases ok in one boot, %.1f s" % (len(self.results), elapsed))
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kernel", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--suite", action="append", default=[])
    parser.add_argument("--accel", default="auto", choices=["auto", "tcg", "kvm"])
    parser.add_argument("--limit", type=float, default=900)
    parser.add_argument("setting", nargs="*")
    args = parser.parse_args()
    try:
        status = Rig(args).run()
    except Exception as error:  # QEMU missing, a module missing...: said, never a skip
        print("rig: FAILED: %s: %s" % (type(error).__name__, error))
        status = 1
    sys.exit(status)


if __name__ == "__main__":
    main()
