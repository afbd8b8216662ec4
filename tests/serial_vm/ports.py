"""The reference api_com and halvedo-send on the kernel's own serial drivers: ftdi_sio's
/dev/ttyUSB0 and the 8250 driver's /dev/ttyS1, cases that run in the rig's one boot."""

import fcntl
import grp
import hashlib
import os
import subprocess
import termios
import threading
import time

PORTS = {USB: "/dev/ttyUSB0", UART: "/dev/ttyS1"}
RATES = [300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600]


def texts(count, tag=b"line"):
    return [b"%s %05d" % (tag, i) for i in range(1, count + 1)]


def fresh(guest, port, pace="max"):
    """The device reading as told, with nothing of a case before it left to come."""
    guest.ask("pace %s max" % port)
    guest.ask("wait %s 0.3 30" % port)
    guest.ask("clear " + port)
    guest.ask("pace %s %s" % (port, pace))


def settled(guest, port):
    """Once the device has taken nothing for 0.3 s."""
    guest.ask("wait %s 0.3 30" % port)


def sent(guest, path, lines, settings=None):
    status, errors, seconds = guest.halvedo_send(path, lines, settings)
    if status != 0:
        raise Failed("%s %s: halvedo-send ended %d: %s" % (path, settings, status, errors.strip()))
    return seconds


def one_line_each_port(guest):
    for port, path in PORTS.items():
        fresh(guest, port)
        sent(guest, path, [b"first line"])
        settled(guest, port)
        guest.expect(port, [b"first line"])
    return "one line exact on each"


def port_rate(path, rate):
    """The rate the driver keeps when asked for `rate`, asked without the library."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        attributes = termios.tcgetattr(fd)
        attributes[4] = attributes[5] = getattr(termios, "B%d" % rate)
        try:
            termios.tcsetattr(fd, termios.TCSANOW, attributes)
        except termios.error:
            pass  # what it kept is read back below
        speed = termios.tcgetattr(fd)[5]
        return [r for r in RATES if getattr(termios, "B%d" % r) == speed][0]
    finally:
        os.close(fd)


def rates(guest):
    """Each standard rate: where the driver keeps it (asked here first, without the library),
    the lines exact; where not, -3 at every open with the rate kept named."""
    kept = {}
    for port, path in PORTS.items():
        refused = []
        for rate in RATES:
            fresh(guest, port)
            lines = texts(2, b"at %d" % rate)
            keeps = port_rate(path, rate) == rate
            status, errors, _ = guest.halvedo_send(path, lines, {"API_COM_BAUD": str(rate)})
            if keeps and status != 0:
                raise Failed("%s keeps %d, halvedo-send ended %d: %s" % (path, rate, status,
                                                                         errors.strip()))
            if status == 0:
                settled(guest, port)
                guest.expect(port, lines)
                continue
            if "result -3" not in errors or errors.count("result -3") != 2:
                raise Failed("%s at %d: neither sent nor -3 at each line: %s" % (path, rate, errors))
            refused.append("%d(%s)" % (rate, errors.splitlines()[0].split(": ", 2)[-1]))
            settled(guest, port)
            guest.expect(port, [])
        kept[port] = refused
    return "; ".join("%s refused: %s" % (p, " ".join(r) or "none") for p, r in kept.items())


FRAMES = ["%d%s%d" % (bits, parity, stop) for bits in (5, 6, 7, 8) for parity in "NEO"
          for stop in (1, 2)]


SIZES = {5: termios.CS5, 6: termios.CS6, 7: termios.CS7, 8: termios.CS8}


def frame_of(cflag):
    bits = [b for b, size in SIZES.items() if cflag & termios.CSIZE == size][0]
    parity = "N" if not cflag & termios.PARENB else "O" if cflag & termios.PARODD else "E"
    return "%d%s%d" % (bits, parity, 2 if cflag & termios.CSTOPB else 1)


def port_frame(path, frame=None):
    """The frame the driver has on the port, after asking it for `frame` first if given: what
    the driver keeps, learnt without the library."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        if frame:
            attributes = termios.tcgetattr(fd)
            attributes[2] &= ~(termios.CSIZE | termios.PARENB | termios.PARODD | termios.CSTOPB)
            attributes[2] |= SIZES[int(frame[0])] | (termios.CSTOPB if frame[2] == "2" else 0)
            attributes[2] |= {"N": 0, "E": termios.PARENB,
                              "O": termios.PARENB | termios.PARODD}[frame[1]]
            try:
                termios.tcsetattr(fd, termios.TCSANOW, attributes)
            except termios.error:
                pass  # what it kept is read back below
        return frame_of(termios.tcgetattr(fd)[2])
    finally:
        os.close(fd)


def frames(guest):
    """Each frame through com_send: where the driver keeps it (asked here first, without the
    library), the port has it while the library holds it and the lines are exact; where not,
    -3 at every open naming what the driver kept."""
    library = Library(guest.build)
    summary = []
    for port, path in PORTS.items():
        os.environ["API_COM_PORT"] = path
        refused = []
        for frame in FRAMES:
            fresh(guest, port)
            os.environ["API_COM_PORT"] = ""
            library.send(b"")  # the library lets the port go before the driver is asked
            kept = port_frame(path, frame)
            os.environ.update(API_COM_PORT=path, API_COM_FRAME=frame)
            data = line(b"frame " + frame.encode())
            results = [library.send(data) for _ in range(2)]
            reason = library.reason()
            # Root opens a port in exclusive mode too: the frame the library left on it.
            held = port_frame(path) if results[-1] == len(data) else None
            if kept == frame and (results != [len(data)] * 2 or held != frame):
                raise Failed("%s: the driver keeps %s, the library gave results %s and left %s "
                             "on the port: %r" % (path, frame, results, held, reason))
            if results == [len(data)] * 2:
                settled(guest, port)
                guest.expect(port, [b"frame " + frame.encode()] * 2)
            elif results == [-3, -3] and "the port kept " + kept in reason:
                refused.append("%s(%s)" % (frame, reason.split(": ", 1)[-1]))
                settled(guest, port)
                guest.expect(port, [])
            else:
                raise Failed("%s %s: results %s, reason %r" % (path, frame, results, reason))
        summary.append("%s refused %d of %d: %s" % (port, len(refused), len(FRAMES),
                                                    " ".join(refused)))
    del os.environ["API_COM_FRAME"]
    os.environ["API_COM_PORT"] = ""
    library.send(b"")  # lets the port go
    return "; ".join(summary)


def xon_xoff(guest):
    """3,000 lines under XON/XOFF, the device holding the port with XOFF again and again."""
    summary = []
    for port, path in PORTS.items():
        fresh(guest, port, 50000)
        lines = texts(3000)
        process = subprocess.Popen(
            [os.path.join(guest.build, "halvedo-send"), "-q"], stdin=subprocess.PIPE,
            stderr=subprocess.PIPE, env={"API_COM_PORT": path, "API_COM_FLOW": "xonxoff",
                                         "API_COM_BAUD": "115200"})
        feeder = threading.Thread(target=lambda: (process.stdin.write(
            b"".join(t + b"\n" for t in lines)), process.stdin.close()))
        feeder.start()
        total = sum(len(line(t)) for t in lines)
        # XOFF once the port is open with IXON.
        while int(guest.stats(port)["bytes"]) == 0 and process.poll() is None:
            time.sleep(0.05)
        holds = held = 0
        while process.poll() is None and holds < 20:
            guest.ask("send %s 13" % port)  # XOFF
            time.sleep(0.5)  # what was past the driver when it came still arrives
            before = int(guest.stats(port)["bytes"])
            time.sleep(0.5)
            after = int(guest.stats(port)["bytes"])
            if after < total:
                holds += 1
                held += after == before
            guest.ask("send %s 11" % port)  # XON
            time.sleep(1.0)
        feeder.join()
        errors = process.stderr.read().decode(errors="replace")
        process.wait()
        if process.returncode != 0:
            raise Failed("%s: halvedo-send ended %d: %s" % (path, process.returncode, errors))
        settled(guest, port)
        guest.expect(port, lines)
        if holds == 0 or held != holds:
            summary.append("%s: %d of %d XOFFs held the output" % (port, held, holds))
            guest.say("note xon_xoff " + summary[-1])
            if port == UART:
                raise Failed(summary[-1])
        else:
            summary.append("%s: held at each of %d XOFFs" % (port, holds))
    return "3000 lines exact on each; " + "; ".join(summary)



def results_of(errors):
    """halvedo-send -q's failures: {line number: result}."""
    failed = {}
    for text in errors.splitlines():
        if text.startswith("line ") and ": result " in text:
            number, result = text[5:].split(": result ", 1)
            failed[int(number)] = int(result.split(":", 1)[0])
    return failed


def digest(lines):
    return hashlib.sha1(b"".join(t + b"\n" for t in lines)).hexdigest()[:16]


def usb_stopped(guest):
    """QEMU's usb-serial writes to its chardev blocking: while the device reads nothing the
    whole machine stops, so the adapter's driver never sees a device that stops. Measured, not
    asserted: the time-out is shown on the UART."""
    fresh(guest, USB)
    guest.ask("hold %s 3" % USB)
    status, errors, seconds = guest.halvedo_send(PORTS[USB], texts(200, b"held"),
                                                 {"API_COM_WRITE_TIMEOUT": "1000"})
    settled(guest, USB)
    text = ("usb: a device reading nothing for 3 s: halvedo-send ended %d after %.2f s with %d "
            "failures, the device took %s lines" % (status, seconds, len(results_of(errors)),
                                                    guest.stats(USB)["lines"]))
    guest.say("note " + text)
    return text


def write_time_out(guest):
    """A device that stops reading: the line in flight, and one after it that no byte of
    leaves, each -5 about one time-out after the last byte left; the device then gets lines
    1 to k in order, each once, a piece of one at most, and nothing of a line given up."""
    summary = [usb_stopped(guest)]
    for port, path in {UART: PORTS[UART]}.items():
        fresh(guest, port)
        guest.ask("hold %s 12" % port)
        lines = texts(200, b"held")
        status, errors, seconds = guest.halvedo_send(path, lines, {"API_COM_WRITE_TIMEOUT": "1000"},
                                                     keep_going=False)
        failed = results_of(errors)
        if list(failed.values()) != [-5]:
            raise Failed("%s: expected one -5 and a stop, got %s: %s" % (path, failed, errors))
        stopped_at = min(failed)
        # The time-out emptied the driver's buffer (4,095 bytes on the 8250): 21 lines of 195
        # bytes fill it exactly, and the 22nd gets no byte in.
        exact = [b"after %027d" % i for i in range(1, 31)]
        status, later, later_seconds = guest.halvedo_send(path, exact,
                                                          {"API_COM_WRITE_TIMEOUT": "1000"},
                                                          keep_going=False)
        if results_of(later) != {22: -5}:
            raise Failed("%s: 21 lines filling the driver's buffer, then a -5: %s" % (path, later))
        guest.ask("pace %s max" % port)
        settled(guest, port)
        stats = guest.stats(port)
        got = int(stats["lines"])
        if got >= stopped_at or stats["digest"] != digest(lines[:got]):
            raise Failed("%s: line %d was given up, the device took %s" % (path, stopped_at, stats))
        summary.append("%s: lines 1-%d taken by the driver, %d reached the device whole, %d bytes"
                       " of a piece; -5 at line %d, the run %.2f s; with the buffer full at a line's"
                       " end -5 before any byte, the run %.2f s"
                       % (port, stopped_at - 1, got, int(stats["rest"]), stopped_at, seconds,
                          later_seconds))
    return "; ".join(summary)


TIOCGEXCL = 0x80045440


def exclusive(path):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return int.from_bytes(fcntl.ioctl(fd, TIOCGEXCL, b"\0" * 4), "little")
    finally:
        os.close(fd)


def open_as_nobody(path):
    """errno of another user's open (0: it opened)."""
    pid = os.fork()
    if pid == 0:
        os.setgid(65534)
        os.setuid(65534)
        try:
            os.close(os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))
            os._exit(0)
        except OSError as error:
            os._exit(error.errno)
    return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])


def in_use(guest):
    """The port in exclusive mode while com_send has it open, -6 for a second program,
    another user's open refused, and all of it ended by the close."""
    library = Library(guest.build)
    for port, path in PORTS.items():
        fresh(guest, port)
        os.chmod(path, 0o666)
        try:
            os.environ["API_COM_PORT"] = path
            if library.send(line(b"held open")) != len(line(b"held open")):
                raise Failed("%s: %s" % (path, library.reason()))
            if exclusive(path) != 1:
                raise Failed("%s is not in exclusive mode while open" % path)
            status, errors, _ = guest.halvedo_send(path, [b"second"])
            if results_of(errors) != {1: -6}:
                raise Failed("%s: a second program: %s" % (path, errors))
            if open_as_nobody(path) != 16:  # EBUSY
                raise Failed("%s: another user's open was not refused EBUSY" % path)
            os.environ["API_COM_PORT"] = ""
            library.send(b"")
            if exclusive(path) != 0 or open_as_nobody(path) != 0:
                raise Failed("%s: still exclusive after the close" % path)
            settled(guest, port)
            guest.expect(port, [b"held open"])
        finally:
            os.environ["API_COM_PORT"] = ""
            library.send(b"")
            os.chmod(path, 0o600)
    return "TIOCEXCL while open, -6 for a second program, EBUSY for another user, both ports"


def not_allowed(guest):
    """A node of mode 0660 in group dialout, halvedo-send run as another user: the system's
    reason and the group hint."""
    dialout = grp.getgrnam("dialout").gr_gid
    seen = []
    for port, path in PORTS.items():
        os.chown(path, 0, dialout)
        os.chmod(path, 0o660)
        try:
            status, errors, _ = guest.halvedo_send(path, [b"denied"], user=65534)
        finally:
            os.chown(path, 0, 0)
            os.chmod(path, 0o600)
        wanted = "result -2: cannot open %s: Permission denied (its group is dialout" % path
        if status == 0 or wanted not in errors:
            raise Failed("%s: expected %r in %r" % (path, wanted, errors))
        seen.append(errors.splitlines()[0])
    return " | ".join(seen)


def drain(guest):
    """API_COM_DRAIN=1 against the device's last byte, the device reading at 115,200 baud's
    pace: what each driver's drain waits for."""
    summary = []
    lines = texts(40, b"drained")
    total = sum(len(line(t)) for t in lines)
    for port, path in PORTS.items():
        fresh(guest, port, 11520)
        status, errors, seconds = guest.halvedo_send(
            path, lines, {"API_COM_DRAIN": "1", "API_COM_BAUD": "115200",
                          "API_COM_WRITE_TIMEOUT": "2000"}, keep_going=False)
        stats = guest.stats(port)
        left, idle = total - int(stats["bytes"]), float(guest.ask("idle " + port))
        failed = results_of(errors)
        settled(guest, port)
        if port == UART:
            if failed:
                raise Failed("%s: %s" % (path, errors))
            guest.expect(port, lines)
            summary.append("%s: each drained line returned, the last with %d bytes not yet read"
                           " by the device (%.0f ms at its pace), the run %.2f s"
                           % (port, left, left / 11.52, seconds))
        else:
            # The emulated FT232's status never has its transmitter empty (TEMT).
            if list(failed.values()) != [-5]:
                raise Failed("%s: %s" % (path, errors))
            guest.expect(port, lines[:1])
            summary.append("%s: -5 at the first line though the device took all of it: the "
                           "adapter never says its transmitter is empty" % port)
    return "; ".join(summary)


def close_waits(guest):
    """No close waits past the write time-out after the device last took a byte: the device
    holds the UART with XOFF after line 1, lines 2 and 3 go to the driver, and halvedo-send's
    unload must end within the time-out, what the device did not take discarded. QEMU's FT232
    keeps no flow control and a device that stops reading stops the whole machine, so nothing
    can hold the adapter: its unload is measured with the device reading."""
    summary = []
    for port, path in PORTS.items():
        fresh(guest, port)
        settings = {"API_COM_WRITE_TIMEOUT": "2000", "API_COM_FLOW": "xonxoff"}
        process = subprocess.Popen([os.path.join(guest.build, "halvedo-send")],
                                   stdin=subprocess.PIPE, stderr=subprocess.PIPE,
                                   env=dict(settings, API_COM_PORT=path))
        process.stdin.write(b"one\n")
        process.stdin.flush()
        guest.ask("wait %s 0.3 10" % port)
        if port == UART:
            guest.ask("send %s 13" % port)
            time.sleep(0.3)
        process.stdin.write(b"two\nthree\n")
        process.stdin.close()
        started = time.monotonic()
        errors = process.stderr.read().decode(errors="replace")
        process.wait()
        seconds = time.monotonic() - started
        if port == UART:
            guest.ask("send %s 11" % port)
        settled(guest, port)
        stats = guest.stats(port)
        summary.append("%s: ended %.2f s after its last line (status %d: %s), the device took "
                       "%s lines" % (port, seconds, process.returncode,
                                     errors.strip().replace("\n", " / "), stats["lines"]))
        guest.say("note close_waits " + summary[-1])
        if process.returncode != 0 or seconds > 2.0 + 1.0:
            raise Failed(summary[-1])
        guest.expect(port, [b"one"] if port == UART else [b"one", b"two", b"three"])
    return "; ".join(summary)


def close_lets_queue_leave(guest):
    """The close waits while bytes keep leaving: a device reading at 8,000 bytes a second, 100
    lines (17 KB, more than the driver and the device's FIFO hold): halvedo-send's unload waits
    for what the driver still holds, and the device gets every line. The device's FIFO lets
    QEMU write again only once it is empty, so the guest sees the device take a page at a time,
    one each 4096/pace seconds (0.5 s here): a write time-out shorter than that ends a write
    that a device reading smoothly would not."""
    summary = []
    lines = texts(100, b"queued")
    for port, path in PORTS.items():
        fresh(guest, port, 8000)
        status, errors, seconds = guest.halvedo_send(path, lines,
                                                     {"API_COM_WRITE_TIMEOUT": "1000"})
        left = sum(len(line(t)) for t in lines) - int(guest.stats(port)["bytes"])
        guest.ask("pace %s max" % port)
        settled(guest, port)
        if status != 0:
            raise Failed("%s: halvedo-send ended %d: %s" % (path, status, errors.strip()))
        guest.expect(port, lines)
        summary.append("%s: the run %.2f s, %d bytes not yet read by the device at its end"
                       % (port, seconds, left))
    return "every line taken; " + "; ".join(summary)


def close_on_switch(guest):
    """The close at a switch to standard output and at a change of settings, through com_send:
    held by XOFF on the UART with a line queued, each returns within the time-out, the queued
    line discarded (after the change the next line goes out on the port opened afresh)."""
    library = Library(guest.build)
    summary = []
    for port, path in PORTS.items():
        for change in ("switch", "rate"):
            fresh(guest, port)
            os.environ.update(API_COM_PORT=path, API_COM_FLOW="xonxoff",
                              API_COM_WRITE_TIMEOUT="1000")
            try:
                if library.send(line(b"before")) < 0:
                    raise Failed("%s: %s" % (path, library.reason()))
                guest.ask("wait %s 0.3 10" % port)
                if port == UART:
                    guest.ask("send %s 13" % port)
                    time.sleep(0.3)
                if library.send(line(b"queued")) < 0:
                    raise Failed("%s: %s" % (path, library.reason()))
                after = [] if change == "switch" else [b"after"]
                if change == "switch":
                    os.environ["API_COM_PORT"] = ""
                else:
                    os.environ["API_COM_BAUD"] = "19200"
                started = time.monotonic()
                result = library.send(line(after[0]) if after else b"")
                seconds = time.monotonic() - started
            finally:
                for name in ("API_COM_PORT", "API_COM_FLOW", "API_COM_WRITE_TIMEOUT",
                             "API_COM_BAUD"):
                    os.environ.pop(name, None)
                library.send(b"")
            if port == UART:
                guest.ask("send %s 11" % port)
            settled(guest, port)
            summary.append("%s, %s: %.2f s" % (port, change, seconds))
            if seconds > 1.0 + 0.5 or result < 0:
                raise Failed("%s (result %d: %s)" % (summary[-1], result, library.reason()))
            kept = [b"before"] if port == UART else [b"before", b"queued"]
            guest.expect(port, kept + after)
    return "the close's call took " + "; ".join(summary)


def rts_cts(guest):
    """RTS/CTS as far as QEMU carries it: each driver keeps CRTSCTS and the lines go exact while
    CTS reads raised. The rig's device has no modem lines (a chardev carries bytes alone), so
    no device lowers CTS: a port held by CTS is not shown."""
    summary = []
    for port, path in PORTS.items():
        fresh(guest, port)
        lines = texts(20, b"rtscts")
        sent(guest, path, lines, {"API_COM_FLOW": "rtscts", "API_COM_WRITE_TIMEOUT": "2000"})
        settled(guest, port)
        guest.expect(port, lines)
        fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            lines_now = int.from_bytes(fcntl.ioctl(fd, termios.TIOCMGET, b"\0" * 4), "little")
        finally:
            os.close(fd)
        summary.append("%s: CTS %s" % (port, "raised" if lines_now & termios.TIOCM_CTS else "low"))
    return "20 lines exact under RTS/CTS on each; " + "; ".join(summary)


def adapter(guest):
    """The adapter's tty now, and its by-id name."""
    link = guest.adapter_link()
    return os.path.realpath(link), link


def unplug(guest, tty):
    guest.ask("unplug")
    guest.wait_gone(tty)


def plug(guest):
    """The adapter plugged back: the cases after this one use its tty, whatever its number."""
    guest.ask("plug HV0000")
    tty, link = adapter(guest)
    PORTS[USB] = tty
    return tty, link


def unplug_mid_line(guest):
    """The adapter unplugged while com_send writes a long line: the call fails with the
    driver's error, never reported sent."""
    fresh(guest, USB, 2000)
    tty, link = adapter(guest)
    library = Library(guest.build)
    os.environ["API_COM_PORT"] = link
    data = line(b"x" * 30000)
    result = []
    writer = threading.Thread(target=lambda: result.append(library.send(data)))
    writer.start()
    while int(guest.stats(USB)["bytes"]) < 2000:
        time.sleep(0.05)
    unplug(guest, tty)
    writer.join(30)
    reason = library.reason()
    taken = int(guest.stats(USB)["bytes"])
    os.environ["API_COM_PORT"] = ""
    library.send(b"")
    plug(guest)
    if result != [-4] or taken >= len(data):
        raise Failed("result %s after %d of %d bytes: %s" % (result, taken, len(data), reason))
    return "-4 after %d of %d bytes: %s" % (taken, len(data), reason)


def unplug_and_back(guest):
    """Unplugged while idle and plugged back while com_send still holds the old tty: it comes
    back as another ttyUSB, the by-id name finds it, the next line goes out once; unplugged
    for good: -2 at once."""
    fresh(guest, USB)
    tty, link = adapter(guest)
    library = Library(guest.build)
    os.environ["API_COM_PORT"] = link
    try:
        first = line(b"before the unplug")
        if library.send(first) != len(first):
            raise Failed("before the unplug: " + library.reason())
        unplug(guest, tty)
        new_tty, new_link = plug(guest)
        if new_link != link or new_tty == tty:
            raise Failed("plugged back as %s under %s (was %s under %s)"
                         % (new_tty, new_link, tty, link))
        second = line(b"after the replug")
        if library.send(second) != len(second):
            raise Failed("after the replug: " + library.reason())
        settled(guest, USB)
        guest.expect(USB, [b"before the unplug", b"after the replug"])
        unplug(guest, new_tty)
        started = time.monotonic()
        result = library.send(line(b"gone"))
        seconds = time.monotonic() - started
        reason = library.reason()
        if result != -2 or seconds > 1.0:
            raise Failed("unplugged for good: %d after %.2f s: %s" % (result, seconds, reason))
    finally:
        os.environ["API_COM_PORT"] = ""
        library.send(b"")
    plug(guest)
    return ("back as %s under %s, the next line once; gone for good: -2 after %.3f s (%s)"
            % (new_tty, link, seconds, reason))


cases = [one_line_each_port, unplug_and_back, unplug_mid_line, write_time_out, close_waits,
         close_lets_queue_leave, close_on_switch, in_use, not_allowed, drain, rates, frames,
         xon_xoff, rts_cts]
