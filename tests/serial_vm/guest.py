#!/usr/bin/env python3
"""The rig's guest side (rig.py boots it): runs each suite's cases in this boot, in order, on
/dev/ttyUSB0 (ftdi_sio) and /dev/ttyS1 (8250), and asks the host's side for each step on the
console: a marker `@rig SEQ COMMAND...` that the host answers with `@ok SEQ ANSWER`.

  guest.py --suite FILE... -- NAME=VALUE...

A suite is a Python file with a list `cases` of functions taking the Guest; each returns a
short detail or raises Failed. The settings (build=DIR, the linux build) are the Guest's.
More guest programs (another build, Wine) are more suites given to the same boot.
"""

import ctypes
import hashlib
import os
import shutil
import subprocess
import sys
import termios
import threading
import time
import traceback

USB, UART = "usb", "uart"
BY_ID = "/dev/serial/by-id"


class Failed(Exception):
    pass


class Guest:
    def __init__(self, settings):
        self.settings = settings
        self.build = settings["build"]
        self.sequence = 0
        self.console_in = open(0, "rb", buffering=0)
        self.console_out = open(1, "wb", buffering=0)
        attributes = termios.tcgetattr(0)
        attributes[3] &= ~(termios.ECHO | termios.ICANON | termios.ISIG)
        attributes[0] &= ~(termios.ICRNL | termios.IXON)
        attributes[1] &= ~termios.OPOST
        termios.tcsetattr(0, termios.TCSANOW, attributes)
        self.pending = b""
        self.lock = threading.Lock()
        threading.Thread(target=self.link_adapters, daemon=True).start()

    # The console.
    def say(self, text):
        with self.lock:
            self.console_out.write(("\n@rig 0 %s\n" % text).encode())

    def ask(self, text):
        with self.lock:
            self.sequence += 1
            seq = self.sequence
            self.console_out.write(("\n@rig %d %s\n" % (seq, text)).encode())
            prefix = ("@ok %d " % seq).encode()
            while True:
                while b"\n" not in self.pending:
                    self.pending += self.console_in.read(4096)
                line, self.pending = self.pending.split(b"\n", 1)
                line = line.strip(b"\r")
                if line.startswith(prefix):
                    answer = line[len(prefix):].decode()
                    if answer.startswith("error"):
                        raise Failed("the host said: " + answer)
                    return answer

    def stats(self, port):
        return dict(w.split("=", 1) for w in self.ask("stats " + port).split())

    def expect(self, port, texts, rest=0):
        """The device took exactly these lines, each framed, and `rest` bytes after them."""
        stats = self.stats(port)
        digest = hashlib.sha1(b"".join(t + b"\n" for t in texts)).hexdigest()[:16]
        if (int(stats["lines"]) != len(texts) or stats["digest"] != digest or stats["bad"] != "-"
                or int(stats["rest"]) != rest):
            raise Failed("%s: expected %d lines (digest %s) and %d bytes after them, the device "
                         "took %s" % (port, len(texts), digest, rest,
                                      " ".join("%s=%s" % kv for kv in stats.items())))
        return stats

    # The adapters' names, as udev's rule makes them: maker, product and serial number.
    def link_adapters(self):
        os.makedirs(BY_ID, exist_ok=True)
        while True:
            wanted = {}
            root = "/sys/bus/usb-serial/devices"
            for tty in (os.listdir(root) if os.path.isdir(root) else []):
                interface = os.path.realpath(os.path.join(root, tty, ".."))
                device = os.path.dirname(interface)
                try:
                    fields = [open(os.path.join(device, f)).read().strip().replace(" ", "_")
                              for f in ("manufacturer", "product", "serial")]
                    number = int(open(os.path.join(interface, "bInterfaceNumber")).read())
                except OSError:
                    continue
                wanted["usb-%s_%s_%s-if%02d-port0" % (*fields, number)] = "../../" + tty
            for name in os.listdir(BY_ID):
                if os.readlink(os.path.join(BY_ID, name)) != wanted.get(name):
                    os.unlink(os.path.join(BY_ID, name))
            for name, target in wanted.items():
                if not os.path.lexists(os.path.join(BY_ID, name)):
                    os.symlink(target, os.path.join(BY_ID, name))
            time.sleep(0.05)

    def adapter_link(self, timeout=10.0):
        """The by-id name of the one adapter plugged in, once its tty is there."""
        limit = time.monotonic() + timeout
        while time.monotonic() < limit:
            names = os.listdir(BY_ID)
            if len(names) == 1 and os.path.exists(os.path.join(BY_ID, names[0])):
                return os.path.join(BY_ID, names[0])
            time.sleep(0.05)
        raise Failed("no adapter under %s after %.0f s: %s" % (BY_ID, timeout, os.listdir(BY_ID)))

    def wait_gone(self, path, timeout=10.0):
        limit = time.monotonic() + timeout
        while os.path.exists(path):
            if time.monotonic() > limit:
                raise Failed("%s still there %.0f s after the unplug" % (path, timeout))
            time.sleep(0.02)

    # The programs under test.
    def halvedo_send(self, port, texts, settings=None, user=None, timeout=600, keep_going=True):
        """halvedo-send with `texts` on standard input: (status, standard error, seconds)."""
        environment = {"PATH": "/usr/bin:/bin", "API_COM_PORT": port}
        environment.update(settings or {})
        program = os.path.join(self.build, "halvedo-send") if user is None else self.reachable()
        started = time.monotonic()
        process = subprocess.run(
            [program, "-q"] + ["--keep-going"] * keep_going,
            input=b"".join(t + b"\n" for t in texts), env=environment, capture_output=True,
            timeout=timeout, user=user)
        return process.returncode, process.stderr.decode(errors="replace"), \
            time.monotonic() - started


    def reachable(self):
        """A copy of halvedo-send and its libraries that another user can run: the build tree
        may be in a folder only its owner enters (a clone in one made by mktemp -d)."""
        folder = "/run/as-another-user"
        if not os.path.isdir(folder):
            os.makedirs(folder)
            for name in ("halvedo-send", "libHalvedo.so.1", "libapi_com.so"):
                shutil.copy(os.path.join(self.build, name), os.path.join(folder, name))
            os.chmod(folder, 0o755)
            os.chmod("/run", os.stat("/run").st_mode | 0o011)
        return os.path.join(folder, "halvedo-send")


class Library:
    """The build's libapi_com.so, called as a host calls com_send, in this process."""

    def __init__(self, build):
        self.lib = ctypes.CDLL(os.path.join(build, "libapi_com.so"))
        self.lib.com_send.argtypes = [ctypes.c_char_p, ctypes.c_int32]
        self.lib.com_send.restype = ctypes.c_int32
        self.lib.api_com_last_error.argtypes = [ctypes.c_char_p, ctypes.c_int32]

    def send(self, data):
        return self.lib.com_send(data, len(data))

    def reason(self):
        text = ctypes.create_string_buffer(1024)
        self.lib.api_com_last_error(text, 1024)
        return text.value.decode(errors="replace")


def line(text):
    return b"\r\n" + text + b" " * 160


def main():
    arguments = sys.argv[1:]
    split = arguments.index("--") if "--" in arguments else len(arguments)
    suites = [arguments[i + 1] for i in range(split) if arguments[i] == "--suite"]
    settings = dict(a.split("=", 1) for a in arguments[split + 1:])
    guest = Guest(settings)
    for path in suites:
        namespace = {"__file__": path, "__name__": os.path.basename(path)[:-3], "Failed": Failed,
                     "Library": Library, "line": line, "USB": USB, "UART": UART}
        sys.path.insert(0, os.path.dirname(path))
        try:
            exec(compile(open(path).read(), path, "exec"), namespace)
        except Exception:
            guest.say("fail cannot load %s: %s" % (path, traceback.format_exc(limit=1)
                                                     .replace("\n", " ")))
            continue
        for case in namespace["cases"]:
            started = time.monotonic()
            try:
                detail = case(guest) or ""
                status = "ok"
            except Failed as failure:
                status, detail = "FAIL", str(failure)
            except Exception:
                status, detail = "FAIL", traceback.format_exc(limit=2).replace("\n", " ")
            guest.say("case %s %s %.1fs %s" % (status, case.__name__, time.monotonic() - started,
                                               detail.replace("\n", " ")[:1500]))
    guest.say("done")


if __name__ == "__main__":
    main()
