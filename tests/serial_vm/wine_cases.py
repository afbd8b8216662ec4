"""halvedo-send.exe and api_com.dll of a Windows build under Wine, on the kernel's own serial
drivers, in the rig's boot: COM5 is ftdi_sio's /dev/ttyUSB0, COM6 the 8250's /dev/ttyS1 and
COM7 the adapter's /dev/serial/by-id/ name (wine_drivers.sh maps them in the prefix it made
before the boot). The prefix is linked into the guest's tmpfs, its registry copied, and one
wineserver serves every case.

Settings: build=DIR (the Windows build), prefix=DIR (the prefix made on the host), by_id=NAME.
"""

import os
import re
import shutil
import subprocess
import termios
import time

COM = {USB: "COM5", UART: "COM6"}
TTY = {USB: "/dev/ttyUSB0", UART: "/dev/ttyS1"}
PREFIX = "/tmp/wine"


def environment(settings=None):
    env = {"PATH": "/usr/bin:/bin", "HOME": "/tmp", "WINEPREFIX": PREFIX, "WINEDEBUG": "-all",
           "WINEDLLOVERRIDES": "mscoree,mshtml=;winedbg.exe=d"}
    env.update(settings or {})
    return env


PROGRAMS = "/tmp/win"


def program(guest, name):
    return os.path.join(PROGRAMS, name)


def send(guest, port, texts, settings=None, timeout=300):
    """halvedo-send.exe -q with `texts` on standard input: (status, standard error, seconds)."""
    env = environment({"API_COM_PORT": port, **(settings or {})})
    started = time.monotonic()
    done = subprocess.run(["wine", program(guest, "halvedo-send.exe"), "-q", "--keep-going"],
                          input=b"".join(t + b"\n" for t in texts), env=env,
                          capture_output=True, timeout=timeout)
    return done.returncode, done.stderr.decode(errors="replace").replace("\r", ""), \
        time.monotonic() - started


def start(guest, arguments, settings=None):
    """A Windows program of the build, its standard input a pipe, its output read as it comes."""
    return subprocess.Popen(["wine"] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=environment(settings), bufsize=0)


def read_line(process, timeout, want=None):
    """The next line of the program's output (one with `want` in it), or Failed."""
    limit = time.monotonic() + timeout
    got = []
    while time.monotonic() < limit:
        raw = process.stdout.readline()
        if not raw:
            break
        text = raw.decode(errors="replace").strip("\r\n")
        got.append(text)
        if want is None or want in text:
            return text
    raise Failed("no line%s in %.0f s; the program said: %s"
                 % (" with " + repr(want) if want else "", timeout, " | ".join(got)))


def wait_bytes(guest, port, count, timeout=60):
    limit = time.monotonic() + timeout
    while time.monotonic() < limit:
        if int(guest.stats(port)["bytes"]) >= count:
            return
        time.sleep(0.05)
    raise Failed("%s: the device took fewer than %d bytes in %.0f s" % (port, count, timeout))


def reset(guest, port):
    guest.ask("pace %s max" % port)
    guest.ask("clear " + port)


def kept_line(path):
    """What the driver kept of the frame and the rate ("7E1", 115200), read back after the
    program closed the port."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attributes = termios.tcgetattr(fd)
    finally:
        os.close(fd)
    cflag = attributes[2]
    bits = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}[cflag & termios.CSIZE]
    parity = "N" if not cflag & termios.PARENB else "O" if cflag & termios.PARODD else "E"
    rates = {getattr(termios, "B%d" % r): r for r in (9600, 115200, 921600)}
    return "%d%s%d" % (bits, parity, 2 if cflag & termios.CSTOPB else 1), \
        rates.get(attributes[5], "speed constant %#o" % attributes[5])


def wine_starts(guest):
    """The prefix made on the host, linked into the tmpfs (its files stay on the host's root),
    its registry and device links copied, so that Wine writes only in the guest; the build's
    Windows programs copied there too."""
    started = time.monotonic()
    # The wineserver's directory is under /tmp, which the chroot has from the host, read-only.
    # The tmpfs mounted there would hide a clone or build the host has under /tmp: those are
    # bound back in from the host's /tmp, kept at /run/host-tmp.
    if not os.access("/tmp", os.W_OK):
        needed = [guest.build, guest.settings["prefix"], os.path.abspath(__file__)]
        tops = sorted({os.path.join("/tmp", p.split("/")[2]) for p in needed
                       if p.startswith("/tmp/")})
        if tops:
            os.makedirs("/run/host-tmp", exist_ok=True)
            subprocess.run(["mount", "--bind", "/tmp", "/run/host-tmp"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "tmp", "/tmp"], check=True)
        for top in tops:
            os.makedirs(top)
            subprocess.run(["mount", "--bind", "/run/host-tmp" + top[len("/tmp"):], top],
                           check=True)
    shutil.rmtree(PREFIX, ignore_errors=True)
    subprocess.run(["cp", "-rs", guest.settings["prefix"], PREFIX], check=True)
    for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        os.unlink(os.path.join(PREFIX, name))
        shutil.copy2(os.path.join(guest.settings["prefix"], name), os.path.join(PREFIX, name))
    shutil.rmtree(os.path.join(PREFIX, "dosdevices"))
    subprocess.run(["cp", "-a", os.path.join(guest.settings["prefix"], "dosdevices"), PREFIX],
                   check=True)
    # Wine run from the 9p mount, halvedo-send.exe crashed in its start-up code (a page fault
    # reading 0) where a copy in the tmpfs runs.
    os.makedirs(PROGRAMS, exist_ok=True)
    for name in ("halvedo-send.exe", "Halvedo.dll", "api_com.dll", "write_probe.exe"):
        shutil.copy(os.path.join(guest.build, name), os.path.join(PROGRAMS, name))
    linked = time.monotonic()
    # Wine's services, started beside the first program, live as long as the persistent server:
    # given a pipe, they would keep it open, and whoever reads it would wait for ever.
    subprocess.run(["wineserver", "-p"], env=environment(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["wine", "cmd", "/c", "exit"], env=environment(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    up = time.monotonic()
    adapter = guest.adapter_link()
    if os.path.basename(adapter) != guest.settings["by_id"]:
        raise Failed("the adapter is %s, COM7 is mapped to %s" % (adapter, guest.settings["by_id"]))
    links = {c: os.readlink(os.path.join(PREFIX, "dosdevices", c)) for c in ("com5", "com6", "com7")}
    if links != {"com5": TTY[USB], "com6": TTY[UART], "com7": adapter}:
        raise Failed("the prefix's COM ports: %s" % links)
    return "prefix linked and programs copied in %.1f s, Wine up in %.1f s more; %s" % (
        linked - started, up - linked, " ".join("%s->%s" % kv for kv in links.items()))


def xonxoff_500_lines(guest):
    """The device sends XOFF once part of the lines came and XON two seconds later: every line
    exact, once."""
    texts = [b"line %03d of 500 held and released" % i for i in range(1, 501)]
    said = []
    for port in (USB, UART):
        reset(guest, port)
        process = start(guest, [program(guest, "halvedo-send.exe"), "-q"],
                        {"API_COM_PORT": COM[port], "API_COM_FLOW": "xonxoff",
                         "API_COM_BAUD": "115200"})
        process.stdin.write(b"".join(t + b"\n" for t in texts))
        process.stdin.close()
        wait_bytes(guest, port, 20000)
        guest.ask("send %s 13" % port)
        time.sleep(0.3)  # what was already in the driver's and QEMU's buffers goes on
        held_at = int(guest.stats(port)["bytes"])
        time.sleep(2)
        held_to = int(guest.stats(port)["bytes"])
        guest.ask("send %s 11" % port)
        status = process.wait(timeout=300)
        output = process.stdout.read().decode(errors="replace")
        if status != 0:
            raise Failed("%s: halvedo-send.exe ended %d: %s" % (COM[port], status, output))
        guest.ask("wait %s 0.3 20" % port)
        guest.expect(port, texts)
        said.append("%s: 500 lines exact, %d bytes in the 2 s held" % (COM[port], held_to - held_at))
    return "; ".join(said)


def frames_and_rates(guest):
    """Each frame and rate either kept (read back from the driver after the program) and its
    lines sent exactly, or -3 at both opens with what the driver kept in the reason."""
    said = []
    for port in (USB, UART):
        for name, settings in (("5N1", {"API_COM_FRAME": "5N1"}), ("6N1", {"API_COM_FRAME": "6N1"}),
                               ("7E1", {"API_COM_FRAME": "7E1"}), ("8O2", {"API_COM_FRAME": "8O2"}),
                               ("115200", {"API_COM_BAUD": "115200"}),
                               ("921600", {"API_COM_BAUD": "921600"})):
            reset(guest, port)
            texts = [b"frame or rate " + name.encode(), b"second open"]
            status, errors, _ = send(guest, COM[port], texts, settings)
            refused = re.findall(r"line \d+: result -3.*", errors)
            if status == 0:
                guest.ask("wait %s 0.2 5" % port)
                guest.expect(port, texts)
                frame, rate = kept_line(TTY[port])
                asked = (name, 9600) if "API_COM_FRAME" in settings else ("8N1", int(name))
                if (frame, rate) != asked:
                    raise Failed("%s %s: sent, but the driver kept %s at %s baud"
                                 % (COM[port], name, frame, rate))
                said.append("%s %s sent (the driver kept %s at %s)" % (COM[port], name, frame, rate))
            elif len(refused) == 2 and all("kept" in r for r in refused):
                said.append("%s %s -3 twice: %s" % (COM[port], name,
                                                    refused[0].split(":", 2)[-1].strip()))
            else:
                raise Failed("%s %s: status %d, neither sent nor refused -3 at each open: %s"
                             % (COM[port], name, status, errors))
    return "; ".join(said)


def write_timeout(guest):
    """The device stops reading for 12 s: -5 about one time-out (2 s) after it last took a byte.
    On the UART alone: QEMU's usb-serial writes its chardev blocking, so a device that reads
    nothing stops the whole machine and the adapter's driver never sees it stop."""
    reset(guest, UART)
    process = start(guest, [program(guest, "halvedo-send.exe")],
                    {"API_COM_PORT": COM[UART], "API_COM_WRITE_TIMEOUT": "2000"})
    process.stdin.write(b"before the stop\n")
    read_line(process, 120, "line 1:")
    guest.ask("hold uart 12")
    process.stdin.write(b"".join(b"x" * 1000 + b"\n" for _ in range(40)))  # less than a pipe holds
    process.stdin.close()
    result = read_line(process, 60, "result -")
    idle = float(guest.ask("idle uart"))
    process.wait(timeout=120)
    if "result -5" not in result:
        raise Failed("COM6: expected -5 once the device stopped, got %s" % result)
    if not 1.8 <= idle <= 4.0:
        raise Failed("COM6: -5 came %.2f s after the device last took a byte, not about 2 s: %s"
                     % (idle, result))
    guest.ask("pace uart max")
    return "COM6: %s, %.2f s after the device's last byte" % (result.strip(), idle)


def second_program(guest):
    """While one halvedo-send.exe has COM5 open, a second is refused it: -6; so is one on COM7,
    the same adapter by its by-id name. Only the first program's line reaches the device."""
    said = []
    for port, second_port in ((USB, COM[USB]), (USB, "COM7"), (UART, COM[UART])):
        reset(guest, port)
        first = start(guest, [program(guest, "halvedo-send.exe")], {"API_COM_PORT": COM[port]})
        first.stdin.write(b"the first program\n")
        read_line(first, 120, "line 1:")
        status, errors, _ = send(guest, second_port, [b"the second program"])
        first.stdin.close()
        first.wait(timeout=120)
        result = re.search(r"line 1: result -?\d+.*", errors)
        said.append("%s, then %s: the second program: %s" % (
            COM[port], second_port, result.group(0) if result else
            "status %d, %s" % (status, errors.strip() or "sent, nothing said")))
        if status == 0 or "result -6" not in errors:
            raise Failed("; ".join(said))
        guest.ask("wait %s 0.2 5" % port)
        guest.expect(port, [b"the first program"])
    return "; ".join(said)


def unplugged_mid_line(guest):
    """The adapter unplugged while a line of 60,000 bytes goes at 3,000 bytes a second: the call
    fails, never reported sent; then WriteFile's own answer, through write_probe.exe."""
    said = []
    for how in ("halvedo-send.exe", "write_probe.exe"):
        reset(guest, USB)
        guest.ask("pace usb 3000")
        if how == "halvedo-send.exe":
            process = start(guest, [program(guest, how)], {"API_COM_PORT": "COM5"})
            process.stdin.write(b"m" * 60000 + b"\n")
            process.stdin.close()
        else:
            process = start(guest, [program(guest, how), "COM5", "60000", "60000"])
            read_line(process, 120, "open")
            process.stdin.write(b"go\n")
            process.stdin.close()
        wait_bytes(guest, USB, 6000)
        unplugged = time.monotonic()
        guest.ask("unplug")
        result = read_line(process, 60, "result" if how == "halvedo-send.exe" else "write 1")
        seconds = time.monotonic() - unplugged
        status = process.wait(timeout=60)
        took = int(guest.stats(USB)["bytes"])
        said.append("%s: %s (%.2f s after the unplug, status %d, the device took %d bytes)"
                    % (how, result.strip(), seconds, status, took))
        guest.wait_gone("/dev/ttyUSB0")
        guest.ask("plug " + guest.settings["serial"])
        guest.adapter_link()
        if how == "halvedo-send.exe" and ("result -4" not in result or status == 0):
            raise Failed("; ".join(said))
    if not os.path.exists("/dev/ttyUSB0"):
        raise Failed("the adapter came back as %s" % os.readlink(guest.adapter_link()))
    guest.ask("pace usb max")
    return "; ".join(said)


def unplugged_idle(guest):
    """Unplugged between two lines and plugged back, COM7 (the by-id name) finds it: the next
    line goes out once. write_probe.exe says what WriteFile answers on the handle that was."""
    said = []
    for how in ("write_probe.exe", "halvedo-send.exe"):
        reset(guest, USB)
        if how == "halvedo-send.exe":
            process = start(guest, [program(guest, how)], {"API_COM_PORT": "COM7"})
            process.stdin.write(b"before the unplug\n")
            first = read_line(process, 120, "line 1:")
        else:
            process = start(guest, [program(guest, how), "COM7", "5000", "10", "10", "10"])
            read_line(process, 120, "open")
            process.stdin.write(b"go\n")
            first = read_line(process, 60, "write 1")
        guest.ask("wait usb 0.2 10")
        guest.ask("unplug")
        guest.wait_gone(os.path.join("/dev/serial/by-id", guest.settings["by_id"]))
        guest.ask("plug " + guest.settings["serial"])
        link = guest.adapter_link()
        back_as = os.readlink(link)
        if how == "halvedo-send.exe":
            process.stdin.write(b"after the plug\n")
            second = read_line(process, 60, "line 2:")
            process.stdin.close()
            status = process.wait(timeout=60)
            guest.ask("wait usb 0.3 10")
            guest.expect(USB, [b"before the unplug", b"after the plug"])
            if status != 0:
                raise Failed("halvedo-send.exe ended %d: %s %s" % (status, first, second))
            said.append("%s: %s; back as %s: %s; both lines once" % (how, first, back_as, second))
        else:
            process.stdin.write(b"go\n")
            second = read_line(process, 60, "write 2")
            process.stdin.write(b"go\n")
            third = read_line(process, 60, "write 3")
            process.stdin.close()
            process.wait(timeout=60)
            said.append("%s: %s; back as %s, the same handle: %s; then %s"
                        % (how, first, back_as, second, third))
        guest.ask("unplug")  # the adapter back as ttyUSB0, now that nobody holds the old one
        guest.wait_gone(link)
        guest.ask("plug " + guest.settings["serial"])
        guest.adapter_link()
    return "; ".join(said)


cases = [wine_starts, xonxoff_500_lines, frames_and_rates, write_timeout, second_program,
         unplugged_mid_line, unplugged_idle]
