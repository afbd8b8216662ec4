#!/usr/bin/env python3
"""halvedo-send while it runs: each line goes out as soon as its end has arrived (a pipe held
open, a terminal), a failure ends it at once on endless input, and so does a NUL byte or a line
too long to send, in bounded memory; on Windows a console's Ctrl-Z line ends typed input, whose
characters are converted as a TEXT's are; an interrupt leaves its results
and where it stopped in the log and ends it as the interrupt does with the line in flight
finished (a second one ends it at once; one ignored at the start stays ignored), a read error
inside a line sends no part of it, and its progress line on a terminal; a reason whose control
bytes its api_com gives raw is shown with them escaped.
Runs the Linux build, or a Windows build under an emulator (what Wine can show of it).
  live_test.py PROGRAM SCRIPTED_LIBRARY RAW_REASON_LIBRARY [EMULATOR...]"""
import fcntl
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import tty

PROGRAM, SCRIPTED, RAW_REASON = sys.argv[1:4]
EMULATOR = [word for word in sys.argv[4:] if word]
WINDOWS = PROGRAM.endswith(".exe")
WAIT = 60  # seconds any one step may take on a loaded machine before it counts as never
# ThreadSanitizer holds a signal's handler back while its thread waits in a write to a pipe.
WITH_TSAN = b"__tsan_init" in open(PROGRAM, "rb").read()
failures = []


def framed(text):
    return b"\r\n" + text + b" " * 160


def environment(**settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith("API_COM_")}
    env.update(settings)
    return env


def start(arguments=(), env=None, **streams):
    env = dict(env or environment())
    start.runs = getattr(start, "runs", 0) + 1
    env["HALVEDO_LIVE_RUN"] = f"{os.getpid()}.{start.runs}"  # to find its process by
    process = subprocess.Popen(EMULATOR + [PROGRAM] + list(arguments), env=env, **streams)
    process.mark = f"HALVEDO_LIVE_RUN={env['HALVEDO_LIVE_RUN']}".encode()
    return process


class WrongBytes(Exception):
    """What has come can no longer become what is waited for: the wait ends at once."""


def wait_for(what, seconds=WAIT):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if what():
                return True
        except WrongBytes as wrong:
            print(f"     {wrong}")
            return False
        time.sleep(0.02)
    return False


def exactly(got, expected, whole=False):
    """Whether `got` is `expected`; a wrong byte ends a wait for it (WrongBytes), and so does a
    missing one once it is `whole` (its writer has said it was written)."""
    if not expected.startswith(got) or (whole and got != expected):
        at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), len(expected))
        raise WrongBytes(f"byte {at} is {got[at:at + 1]!r}, expected {expected[at:at + 1]!r}")
    return got == expected


def told(log, line, result):
    """Whether standard error `log` tells line `line`'s result as `result`; another result for
    it ends a wait for it (WrongBytes). Only a whole line counts: one read may end inside it."""
    said = re.search(rb"^line %d: result (-?[0-9]+)\r?\n" % line, log, re.M)
    if said and int(said.group(1)) != result:
        raise WrongBytes(f"line {line}: result {said.group(1).decode()}, expected {result}")
    return said is not None


def read_some(fd, seconds=WAIT):
    """What `fd` holds within `seconds`: empty at its end or when nothing came."""
    if not select.select([fd], [], [], seconds)[0]:
        return b""
    try:
        return os.read(fd, 65536)
    except OSError:  # a pty's master once its slave is closed
        return b""


def read(path):
    with open(path, "rb") as f:
        return f.read()


def check(name, condition, message):
    if not condition:
        failures.append(f"{name}: {message}")
        print(f"FAIL {name}: {message}")
    return condition


def ended(process, seconds=WAIT):
    try:
        return process.wait(seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return "still running"


def the_program(process):
    """The process that runs the program: an emulator may run it as a process of its own, not
    even a child (Wine's 64-bit programs), found by the program's name and this run's mark."""
    name = os.path.basename(PROGRAM).encode().lower()
    for pid in [process.pid] + [int(p) for p in os.listdir("/proc") if p.isdigit()]:
        try:
            command = read(f"/proc/{pid}/cmdline").split(b"\0")[0]
            marked = process.mark in read(f"/proc/{pid}/environ").split(b"\0")
        except OSError:
            continue
        if marked and command.lower().endswith(name):
            return pid
    return process.pid

MIB = 1 << 20
LONGEST_LINE = (1 << 31) - 1 - 162  # the longest text the library frames: 162 + n fits in 32 bits


def peak_memory(pid):
    """The most memory `pid` has held so far (its VmHWM), in bytes; 0 once it is gone."""
    try:
        for line in read(f"/proc/{pid}/status").splitlines():
            if line.startswith(b"VmHWM:"):
                return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_within(arguments, stdin, bound, seconds=WAIT, **streams):
    """Runs the program with `stdin`, ended when it holds more than `bound` bytes of memory:
    its exit status (or "held more than the bound") and the most memory seen held."""
    p = start(arguments, stdin=stdin, **streams)
    pid, peak, status = the_program(p), 0, None
    end = time.monotonic() + seconds
    while status is None:
        if pid == p.pid:  # an emulator's program may start as a process of its own
            pid = the_program(p)
        done, code, usage = os.wait4(p.pid, os.WNOHANG)
        if done:  # the child's own peak, which a poll may have missed
            p.returncode = status = os.waitstatus_to_exitcode(code)
            peak = max(peak, usage.ru_maxrss * 1024)
            break
        peak = max(peak, peak_memory(pid))
        if peak > bound or time.monotonic() > end:
            status = f"held {peak // MIB} MiB, more than {bound // MIB} MiB" if peak > bound else "still running"
            p.kill()
            p.wait()
        time.sleep(0.01)
    return status, peak


def lines_go_out_as_they_arrive(work):
    """A pipe held open: the first line is sent and its result shown before any more comes."""
    out, err = os.path.join(work, "arrive.out"), os.path.join(work, "arrive.err")
    with open(out, "wb") as o, open(err, "wb") as e:
        p = start(stdin=subprocess.PIPE, stdout=o, stderr=e)
    p.stdin.write(b"first\n")
    p.stdin.flush()
    name = "lines_go_out_as_they_arrive"
    # Once its result is told the line is all there, but for an emulator's run, which passes
    # standard output and error on through pipes of its own, the one after the other.
    check(name, wait_for(lambda: told(read(err), 1, 167) and exactly(read(out), framed(b"first"), whole=not EMULATOR)),
          f"with the pipe open, its first line was not sent: out {read(out)!r}, err {read(err)!r}")
    p.stdin.write(b"second\r\n")
    p.stdin.close()
    status = ended(p)
    check(name, status == 0 and read(out) == framed(b"first") + framed(b"second"),
          f"status {status}, out {read(out)!r}, err {read(err)!r}")


def typed_lines_go_out_as_they_are_typed(work):
    """A terminal: each line goes out when Enter is pressed, not at the end of the input."""
    out, err = os.path.join(work, "typed.out"), os.path.join(work, "typed.err")
    master, slave = pty.openpty()
    with open(out, "wb") as o, open(err, "wb") as e:
        p = start(stdin=slave, stdout=o, stderr=e)
    os.close(slave)
    os.write(master, b"typed\n")
    name = "typed_lines_go_out_as_they_are_typed"
    check(name, wait_for(lambda: told(read(err), 1, len(framed(b"typed"))) and
                         exactly(read(out), framed(b"typed"), whole=True)),
          f"a typed line was not sent when Enter was pressed: {read(out)!r}")
    os.write(master, b"\x04")  # Ctrl-D: the end of the input
    status = ended(p)
    os.close(master)
    check(name, status == 0 and read(out) == framed(b"typed"), f"status {status}, out {read(out)!r}")


def a_typed_mark_is_text(work):
    """A terminal: the bytes of a byte-order mark typed at the start are text, sent as typed;
    only a pipe's or a file's first three bytes can be an editor's mark."""
    name = "a_typed_mark_is_text"
    out = os.path.join(work, "typed_mark.out")
    master, slave = pty.openpty()
    with open(out, "wb") as o:
        p = start(stdin=slave, stdout=o, stderr=subprocess.DEVNULL)
    os.close(slave)
    os.write(master, b"\xef\xbb\xbfabc\n")
    wait_for(lambda: read(out) != b"")
    os.write(master, b"\x04")  # Ctrl-D: the end of the input
    status = ended(p)
    os.close(master)
    check(name, status == 0 and read(out) == framed(b"\xef\xbb\xbfabc"), f"status {status}, out {read(out)!r}")


def typing_shows_no_progress_line(work):
    """Typed on the terminal that shows the results: each typed line and its result, and no
    progress line, which the next typed line's echo would run into and leave on the screen."""
    name = "typing_shows_no_progress_line"
    out = os.path.join(work, "typing.out")
    master, slave = pty.openpty()
    with open(out, "wb") as o:
        p = start(stdin=slave, stdout=o, stderr=slave)
    os.close(slave)
    shown = bytearray()
    for count, line in enumerate([b"one", b"two"], 1):
        os.write(master, line + b"\n")
        check(name, wait_for(lambda: (shown.extend(read_some(master, 0.05)) or
                                      told(shown, count, len(framed(line))))),
              f"typed line {count} was not sent, or its result not shown: {bytes(shown)!r}")
    os.write(master, b"\x04")  # Ctrl-D: the end of the input
    status = ended(p)
    while chunk := read_some(master, 1):
        shown.extend(chunk)
    os.close(master)
    text = bytes(shown)
    check(name, status == 0 and read(out) == framed(b"one") + framed(b"two"),
          f"status {status}, out {read(out)!r}")
    check(name, b"sent" not in text, f"the terminal showed a progress line among the typed ones: {text!r}")


def a_failure_ends_endless_input_at_once(work):
    endless = subprocess.Popen(["yes"], stdout=subprocess.PIPE)
    err = os.path.join(work, "endless.err")
    with open(err, "wb") as e:
        p = start(stdin=endless.stdout, stdout=subprocess.DEVNULL, stderr=e,
                  env=environment(API_COM_PORT="/nonexistent/halvedo-port"))
    endless.stdout.close()
    status = ended(p)
    endless.kill()
    endless.wait()
    log = read(err)
    check("a_failure_ends_endless_input_at_once",
          status == 1 and b"line 1: result -2" in log and
          re.search(rb"stopped at line 1: (\d+ bytes? read from line 2 on (was|were) not sent, "
                    rb"and )?the rest of standard input was not read", log) is not None and
          b"line 2: " not in log,
          f"status {status}, standard error {log[:300]!r}")


def a_nul_byte_is_refused_as_it_is_read(work):
    """Endless NUL bytes: refused at once, in the memory of a read, not held until an LF."""
    name = "a_nul_byte_is_refused_as_it_is_read"
    err = os.path.join(work, "nul.err")
    with open("/dev/zero", "rb") as zero, open(err, "wb") as e:
        status, peak = run_within([], zero, 256 * MIB, stdout=subprocess.DEVNULL, stderr=e)
    log = read(err)
    if check(name, status == 1 and log.startswith(b"halvedo-send: line 1 holds a NUL byte at offset 0: not sent"),
             f"status {status}, most memory held {peak // MIB} MiB; standard error {log[:300]!r}"):
        print(f"     most memory held: {peak // MIB} MiB")


def a_line_too_long_to_send_is_refused_without_the_rest(work):
    """An endless line: refused once it is longer than the library can frame, holding no more
    memory than that much of it (and the copy a growth of the buffer makes), not the input."""
    name = "a_line_too_long_to_send_is_refused_without_the_rest"
    err = os.path.join(work, "too_long.err")
    reader, writer = os.pipe()
    stop = threading.Event()

    def endless():
        block = b"x" * MIB
        try:
            while not stop.is_set():
                os.write(writer, block)
        except OSError:  # the program has gone, and the pipe with it
            pass
    feeder = threading.Thread(target=endless)
    feeder.start()
    with open(err, "wb") as e:
        status, peak = run_within([], reader, LONGEST_LINE + LONGEST_LINE // 4, seconds=4 * WAIT,
                                  stdout=subprocess.DEVNULL, stderr=e)
    os.close(reader)
    stop.set()
    feeder.join()
    os.close(writer)
    log = read(err)
    check(name, status == 1 and log == b"halvedo-send: line 1 is too long to send: not sent\n"
          b"halvedo-send: stopped at line 1: the rest of standard input was not read\n",
          f"status {status}, most memory held {peak // MIB} MiB; standard error {log[:300]!r}")
    print(f"     most memory held: {peak // MIB} MiB, for a line of {LONGEST_LINE // MIB} MiB")


INTERRUPTED = {signal.SIGINT: "SIGINT", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


def finishing(line):
    """What the first interrupt says at once while line `line` is in the library's hands."""
    return (b"halvedo-send: interrupted: finishing line %d; interrupt again to stop at once "
            b"(the line may then be cut short)\n" % line)


def an_interrupt_leaves_its_results(work, sig, part):
    """Waiting for input, a line begun (`part` of it read): the results so far, where it stopped
    and how much of a line read was not sent, the interrupt's status."""
    name = f"an_interrupt_leaves_its_results ({INTERRUPTED[sig]}, {part!r})"
    out, err = os.path.join(work, "interrupt.out"), os.path.join(work, "interrupt.err")
    with open(out, "wb") as o, open(err, "wb") as e:
        p = start(stdin=subprocess.PIPE, stdout=o, stderr=e)
    p.stdin.write(b"a\nb\n" + part)
    p.stdin.flush()
    if not check(name, wait_for(lambda: told(read(err), 2, 163)), f"no results: {read(err)!r}"):
        p.kill()
        return
    time.sleep(0.2)  # the part read too
    os.kill(the_program(p), sig)
    status = ended(p)
    # Windows: STATUS_CONTROL_C_EXIT, of which an emulator's exit status keeps the low byte.
    expected = 0xC000013A & 0xFF if WINDOWS else -sig
    log = read(err)
    check(name, status == expected, f"exit status {status}, expected {expected}; standard error {log!r}")
    nl = b"\r\n" if WINDOWS else b"\n"  # Windows' C run time writes CR LF
    unsent = b"1 byte read from line 3 on was" if len(part) == 1 else b"%d bytes read from line 3 on were" % len(part)
    check(name, log.endswith(b"line 2: result 163" + nl + b"halvedo-send: interrupted after line 2: " +
                             unsent + b" not sent, and the rest of standard input was not read" + nl),
          f"standard error {log!r}")
    check(name, read(out) == framed(b"a") + framed(b"b"), f"standard output {read(out)!r}")
    p.stdin.close()


def an_interrupt_finishes_the_line_in_flight(work):
    """A line still going out to a port that takes it slowly is finished, then the run ends."""
    name = "an_interrupt_finishes_the_line_in_flight"
    master, slave = pty.openpty()
    tty.setraw(master)
    line = b"x" * 200000
    err = os.path.join(work, "in_flight.err")
    with open(err, "wb") as e:
        p = start(stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=e,
                  env=environment(API_COM_PORT=os.ttyname(slave)))
    p.stdin.write(line + b"\nnot sent\n")
    p.stdin.flush()
    received = bytearray(read_some(master))  # the line is on its way, and held there
    if not check(name, received, "nothing reached the port"):
        p.kill()
        p.wait()
        os.close(slave)
        os.close(master)
        return
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    time.sleep(0.3)
    drained = threading.Event()

    def drain():
        while not drained.is_set():
            received.extend(read_some(master, 0.1))
    reader = threading.Thread(target=drain)
    reader.start()
    status = ended(p)
    time.sleep(0.5)
    drained.set()
    os.close(slave)  # held open till now: a master with no slave open reads EIO
    reader.join()
    os.close(master)
    log = read(err)
    check(name, status == -signal.SIGINT, f"exit status {status}; standard error {log!r}")
    check(name, bytes(received) == framed(line),
          f"the port received {len(received)} bytes, expected the whole line's {len(framed(line))}")
    check(name, log == finishing(1) + b"line 1: result 200162\nhalvedo-send: interrupted after line 1: "
          b"9 bytes read from line 2 on were not sent, and the rest of standard input was not read\n",
          f"standard error {log!r}")


def an_interrupt_while_texts_are_sent_says_how_many_were_not(work):
    """TEXT arguments, the second held at standard output (a pipe of one page, not read until
    then): an interrupt finishes that line, then ends the run as the interrupt does, saying how
    many TEXTs were not sent."""
    name = "an_interrupt_while_texts_are_sent_says_how_many_were_not"
    err = os.path.join(work, "texts.err")
    held = b"y" * 20000  # more than the pipe holds
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
    with open(err, "wb") as e:
        p = start(["a", held.decode(), "c", "d"], stdout=writer, stderr=e)
    os.close(writer)
    received = bytearray()
    if not check(name, wait_for(lambda: told(read(err), 1, 163)),
                 f"line 1 was not sent: standard error {read(err)!r}"):
        p.kill()
        p.wait()
        os.close(reader)
        return
    time.sleep(0.3)  # line 2 is held in its write
    os.kill(the_program(p), signal.SIGINT)
    time.sleep(0.3)
    while chunk := read_some(reader, 10):
        received.extend(chunk)
    os.close(reader)
    status = ended(p)
    log = read(err)
    check(name, status == -signal.SIGINT, f"exit status {status}, expected {-signal.SIGINT}; standard error {log!r}")
    check(name, bytes(received) == framed(b"a") + framed(held),
          f"standard output holds {len(received)} bytes, expected lines 1 and 2's {len(framed(b'a') + framed(held))}")
    check(name, log == b"line 1: result 163\n" + finishing(2) + b"line 2: result 20162\n"
          b"halvedo-send: interrupted after line 2: 2 more lines were not sent\n", f"standard error {log!r}")


def an_interrupt_on_a_librarys_thread_stops_after_the_line_in_flight(work):
    """An interrupt whose handler runs on a thread of the library's, while a full standard error
    holds the notice it writes there: no line after the one in flight is sent, and once standard
    error is read the report follows the notice and the run ends by the interrupt."""
    name = "an_interrupt_on_a_librarys_thread_stops_after_the_line_in_flight"
    reader, writer = os.pipe()
    fcntl.fcntl(writer, fcntl.F_SETPIPE_SZ, 4096)
    os.set_blocking(writer, False)
    filled = 0
    try:
        while True:
            filled += os.write(writer, b"f" * 4096)
    except BlockingIOError:
        pass
    os.set_blocking(writer, True)
    texts = ["interrupt on a thread"] + [f"t{i}" for i in range(2, 21)]
    p = start(["-q", "--library", SCRIPTED] + texts, stdin=subprocess.DEVNULL,
              stdout=subprocess.DEVNULL, stderr=writer)
    os.close(writer)
    time.sleep(2)  # the notice held in its write, and the report after it
    log = bytearray()
    while chunk := read_some(reader, 10):
        log.extend(chunk)
    os.close(reader)
    status = ended(p)
    log = bytes(log[filled:])
    check(name, status == -signal.SIGINT and finishing(1) in log and
          log.endswith(b"halvedo-send: interrupted after line 1: 19 more lines were not sent\n"),
          f"exit status {status}, expected {-signal.SIGINT}; standard error after its filling {log!r}")


def ignored_interrupts_stay_ignored(work):
    """Started with SIGINT and SIGHUP ignored, as nohup and a shell's background jobs start it:
    they stay ignored, and the run goes on to the end of its input."""
    name = "ignored_interrupts_stay_ignored"
    out, err = os.path.join(work, "ignored.out"), os.path.join(work, "ignored.err")

    def ignore_interrupts():
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    with open(out, "wb") as o, open(err, "wb") as e:
        p = start(stdin=subprocess.PIPE, stdout=o, stderr=e, preexec_fn=ignore_interrupts)
    p.stdin.write(b"a\n")
    p.stdin.flush()
    if not check(name, wait_for(lambda: told(read(err), 1, 163)), f"no result: {read(err)!r}"):
        p.kill()
        p.wait()
        return
    for sig in (signal.SIGINT, signal.SIGHUP):
        os.kill(p.pid, sig)
    time.sleep(0.3)
    check(name, p.poll() is None, f"ended by an ignored signal: status {p.poll()}, standard error {read(err)!r}")
    p.stdin.write(b"b\n")
    p.stdin.close()
    status = ended(p)
    check(name, status == 0 and read(out) == framed(b"a") + framed(b"b"),
          f"status {status}, standard output {read(out)!r}, standard error {read(err)!r}")


def a_second_interrupt_ends_it_at_once(work, sig):
    """Interrupted twice while a line is held at a port that stopped taking bytes: the first says
    at once that the line is being finished, the second ends it at once, by the signal, with
    every result so far already on standard error (a file)."""
    name = f"a_second_interrupt_ends_it_at_once ({INTERRUPTED[sig]})"
    fifo, err = os.path.join(work, f"stuck{sig}.port"), os.path.join(work, f"stuck{sig}.err")
    os.mkfifo(fifo)
    port = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)  # held open to the end: no EPIPE
    short = [str(n).encode() for n in range(1, 301)]
    with open(err, "wb") as e:
        p = start(stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=e,
                  env=environment(API_COM_PORT=fifo, API_COM_WRITE_TIMEOUT="600000"))
    p.stdin.write(b"".join(line + b"\n" for line in short) + b"y" * 60000 + b"\nnot sent\n")
    p.stdin.flush()
    taken = 0  # the port's reader takes this much, then no more
    end = time.monotonic() + WAIT
    while taken < 10000 and time.monotonic() < end:
        select.select([port], [], [], 0.05)
        try:
            taken += len(os.read(port, 10000 - taken))
        except BlockingIOError:
            pass
    short_bytes = sum(len(framed(line)) for line in short)
    queued = lambda: int.from_bytes(fcntl.ioctl(port, termios.FIONREAD, b"\0" * 4), sys.byteorder)
    # The long line cannot fit in what the pipe holds after the short ones: it is held there.
    if not check(name, wait_for(lambda: taken + queued() > short_bytes),
                 f"the long line never reached the port: {taken + queued()} bytes of the short ones' "
                 f"{short_bytes}; standard error {read(err)[-300:]!r}"):
        p.kill()
        p.wait()
        os.close(port)
        return
    time.sleep(0.3)
    p.send_signal(sig)  # waits for the line in flight
    time.sleep(0.3)
    p.send_signal(sig)  # ends it now
    status = ended(p)
    os.close(port)
    p.stdin.close()
    log = read(err)
    expected = b"".join(b"line %d: result %d\n" % (n, len(framed(line))) for n, line in enumerate(short, 1))
    expected += finishing(len(short) + 1)  # said at the first, before the second
    check(name, status == -sig, f"exit status {status}, expected {-sig}; "
          f"standard error ends {log[-300:]!r}")
    check(name, log == expected, f"standard error holds {len(log)} bytes, expected {len(expected)}: "
          f"it begins {log[:60]!r} and ends {log[-200:]!r}, expected to end {expected[-200:]!r}")


def a_failed_write_going_on_says_what_sent_means(work):
    """--keep-going, and the port's reader goes after line 1: line 2's -4 says that the lines
    reported sent may not all have reached the device, as a stop would."""
    name = "a_failed_write_going_on_says_what_sent_means"
    fifo, err = os.path.join(work, "gone_reader.port"), os.path.join(work, "gone_reader.err")
    os.mkfifo(fifo)
    port = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    with open(err, "wb") as e:
        p = start(["--keep-going"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=e,
                  env=environment(API_COM_PORT=fifo))
    p.stdin.write(b"a\n")
    p.stdin.flush()
    arrived = check(name, wait_for(lambda: told(read(err), 1, 163)), f"no result: {read(err)!r}")
    os.close(port)  # the device goes, with what it had not read
    p.stdin.write(b"b\n")
    p.stdin.close()
    status = ended(p)
    log = read(err)
    said = (b"line 2: result -4: cannot write to " + fifo.encode() + b": Broken pipe; the lines reported "
            b"sent may not all have reached the device, unless API_COM_DRAIN=1 on a port that reports "
            b"its queue\n")
    check(name, not arrived or (status == 1 and said in log), f"status {status}, standard error {log!r}")


def a_second_interrupt_ends_a_run_whose_standard_error_nobody_reads(work):
    """Results to a pipe that nobody reads: a write of them never ends, and a second interrupt
    ends the run all the same, by its default action."""
    name = "a_second_interrupt_ends_a_run_whose_standard_error_nobody_reads"
    port = os.path.join(work, "unread_results.port")
    open(port, "wb").close()
    results, unread = os.pipe()
    fcntl.fcntl(results, fcntl.F_SETPIPE_SZ, 4096)
    with open(os.path.join(work, "unread_results.in"), "wb") as lines:
        lines.write(b"y\n" * 100000)
    with open(os.path.join(work, "unread_results.in"), "rb") as lines:
        p = start(stdin=lines, stdout=subprocess.DEVNULL, stderr=unread, env=environment(API_COM_PORT=port))
    os.close(unread)
    # The pipe, of 4 KiB, is full after some 200 results, and the program waits in a write of them.
    wait_for(lambda: read(port).count(b"\r\n") > 100)
    time.sleep(0.5)
    os.kill(p.pid, signal.SIGINT)
    time.sleep(0.2)
    os.kill(p.pid, signal.SIGINT)
    status = ended(p, 15)
    os.close(results)
    check(name, status == -signal.SIGINT, f"exit status {status}, expected {-signal.SIGINT} within 15 s")


def results_to_a_pipe_whose_reader_has_gone(work):
    """Standard error a pipe whose reader has gone: the results are lost, as on a full disk, and
    the run goes on, every TEXT sent, or ends as an interrupt asks, not by SIGPIPE."""
    name = "results_to_a_pipe_whose_reader_has_gone"
    out = os.path.join(work, "gone.out")
    for arguments, status_expected in [(["a", "b", "c"], 0), ([], -signal.SIGINT)]:
        reader, writer = os.pipe()
        os.close(reader)
        with open(out, "wb") as o:
            p = start(arguments, stdin=subprocess.PIPE, stdout=o, stderr=writer)
        os.close(writer)
        if not arguments:
            # Two lines: the second's start shows a first line of another length at once.
            p.stdin.write(b"a\nb\n")
            p.stdin.flush()
            wait_for(lambda: exactly(read(out), framed(b"a") + framed(b"b")))
            time.sleep(0.2)  # its result written, or not
            os.kill(p.pid, signal.SIGINT)
        status = ended(p)
        p.stdin.close()
        sent = framed(b"a") + framed(b"b") + (framed(b"c") if arguments else b"")
        check(name, status == status_expected and read(out) == sent,
              f"{arguments or 'standard input, interrupted'}: status {status}, expected {status_expected}; "
              f"standard output {read(out)!r}, expected {sent!r}")


def an_interrupt_after_typing_begins_on_a_line_of_its_own(work):
    """On the terminal, part of a line typed, then interrupted: the terminal has echoed what was
    typed (and Ctrl-C's ^C), and the report begins below it, not run on from it."""
    name = "an_interrupt_after_typing_begins_on_a_line_of_its_own"
    master, slave = pty.openpty()
    p = start(stdin=slave, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = bytearray()
    for typed, echo in [(b"one\n", b"line 1: result 165\r\n"), (b"par", b"par")]:
        os.write(master, typed)

        def seen():
            shown.extend(read_some(master, 0.05))
            told(shown, 1, 165)  # another result for line 1 ends the wait at once
            return shown.endswith(echo)
        if not check(name, wait_for(seen), f"after {typed!r} the terminal did not show {echo!r}: {bytes(shown)!r}"):
            p.kill()
            p.wait()
            os.close(master)
            return
    os.kill(p.pid, signal.SIGINT)
    status = ended(p)
    while chunk := read_some(master, 1):
        shown.extend(chunk)
    os.close(master)
    screen = [line.rstrip() for line in shown_on_the_terminal(bytes(shown))]
    check(name, status == -signal.SIGINT and screen[-3:] == [
        b"par", b"halvedo-send: interrupted after line 1: the rest of standard input was not read", b""],
          f"status {status}; the terminal's last lines read {screen[-3:]!r} (written: {bytes(shown)!r})")


def a_read_error_inside_a_line_sends_no_part_of_it(work):
    """Standard input fails after "first\\nsec": "first" is sent, "sec" is not."""
    name = "a_read_error_inside_a_line_sends_no_part_of_it"
    master, slave = pty.openpty()
    tty.setraw(slave)
    os.write(slave, b"first\nsec")
    os.close(slave)  # the master then reads what was written, then fails with EIO
    out, err = os.path.join(work, "read_error.out"), os.path.join(work, "read_error.err")
    with open(out, "wb") as o, open(err, "wb") as e:
        p = start(stdin=master, stdout=o, stderr=e)
    os.close(master)
    status = ended(p)
    log = read(err)
    check(name, status == 1 and read(out) == framed(b"first"),
          f"status {status}, standard output {read(out)!r}, standard error {log!r}")
    check(name, b"cannot read standard input after line 1: Input/output error; the part of the next "
          b"line that was read was not sent" in log, f"standard error {log!r}")


def closed_standard_input_is_a_read_error(work):
    """Started with standard input closed: that it cannot be read, at once, not a wait."""
    name = "closed_standard_input_is_a_read_error"
    err = os.path.join(work, "closed.err")
    with open(err, "wb") as e:
        p = start(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=e,
                  preexec_fn=lambda: os.close(0))
    status = ended(p)
    log = read(err)
    check(name, status == 1 and log == b"halvedo-send: cannot read standard input: Bad file descriptor\n",
          f"status {status}, expected 1; standard error {log!r}")


def the_progress_line_counts_only_what_was_sent(work):
    """On a terminal: "N lines: S sent, F failed", a result of 0 counted as sent."""
    name = "the_progress_line_counts_only_what_was_sent"
    master, slave = pty.openpty()
    p = start(["--keep-going", "--library", SCRIPTED], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
              stderr=slave)
    os.close(slave)
    p.stdin.write(b"result 0\nresult -3\nthird\n")
    p.stdin.close()
    shown = bytearray()
    while chunk := read_some(master):
        shown.extend(chunk)
    status = ended(p)
    os.close(master)
    text = bytes(shown)
    for progress in (b"1 line: 1 sent", b"2 lines: 1 sent, 1 failed", b"3 lines: 2 sent, 1 failed"):
        check(name, progress in text, f"the terminal never showed \"{progress.decode()}\": {text!r}")
    check(name, b"lines sent" not in text and status == 1, f"status {status}: {text!r}")


def shown_on_the_terminal(text):
    """The terminal's lines after `text`, as a carriage return and overwriting leave them."""
    lines = [bytearray()]
    column = 0
    for byte in text:
        if byte == 0x0D:
            column = 0
        elif byte == 0x0A:
            lines.append(bytearray())
            column = 0
        else:
            line = lines[-1]
            line[column:column + 1] = bytes([byte])
            column += 1
    return [bytes(line) for line in lines]


def the_progress_line_overwrites_itself(work):
    """Quiet, each progress line takes the last one's place, and the last is left as a summary."""
    name = "the_progress_line_overwrites_itself"
    master, slave = pty.openpty()
    p = start(["-q"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    p.stdin.write(b"a\nb\n")
    p.stdin.flush()
    shown = bytearray()
    check(name, wait_for(lambda: shown.extend(read_some(master, 0.1)) or b"2 lines: 2 sent" in shown),
          f"the terminal never showed \"2 lines: 2 sent\": {bytes(shown)!r}")
    screen = shown_on_the_terminal(bytes(shown))
    check(name, screen[-1].rstrip() == b"2 lines: 2 sent",
          f"the terminal's line reads {screen[-1]!r}, expected b'2 lines: 2 sent' (written: {bytes(shown)!r})")
    p.stdin.close()
    while chunk := read_some(master, 5):
        shown.extend(chunk)
    status = ended(p)
    os.close(master)
    screen = shown_on_the_terminal(bytes(shown))
    check(name, status == 0 and [line.rstrip() for line in screen[-2:]] == [b"2 lines: 2 sent", b""],
          f"status {status}; at the end the terminal's last lines read {screen[-2:]!r}, expected the summary "
          f"b'2 lines: 2 sent' on a line of its own (written: {bytes(shown)!r})")


def on_a_terminal(arguments, stdin, stdout_too=False):
    """halvedo-send's standard error on a terminal (and its standard output, with `stdout_too`),
    with `stdin` as the whole of standard input: the exit status and the terminal's lines at the
    end."""
    master, slave = pty.openpty()
    p = start(arguments, stdin=subprocess.PIPE, stdout=slave if stdout_too else subprocess.DEVNULL,
              stderr=slave)
    os.close(slave)
    p.stdin.write(stdin)
    p.stdin.close()
    shown = bytearray()
    while chunk := read_some(master, 5):
        shown.extend(chunk)
    status = ended(p)
    os.close(master)
    return status, shown_on_the_terminal(bytes(shown)), bytes(shown)


def lines_shown_on_the_terminal_are_not_overwritten(work):
    """Standard output on the terminal too (halvedo-try's lines, from a pipe): no progress line,
    whose place over the last one would be taken over each line the sink shows there."""
    name = "lines_shown_on_the_terminal_are_not_overwritten"
    for arguments in ([], ["-q"]):
        status, screen, shown = on_a_terminal(arguments, b"a\nb\nc\n", stdout_too=True)
        texts = [line[:1] for line in screen if line[1:161] == b" " * 160]
        check(name, status == 0 and texts == [b"a", b"b", b"c"] and b"sent" not in shown,
              f"{arguments}: status {status}; the terminal's lines read {screen!r}, expected a, b and c "
              f"each on a line of its own, and no progress line")


def a_quiet_run_of_no_line_leaves_no_summary(work):
    """Quiet, with no line to send, the terminal shows nothing: no "0 lines" summary."""
    name = "a_quiet_run_of_no_line_leaves_no_summary"
    status, screen, written = on_a_terminal(["-q"], b"")
    check(name, status == 0 and written == b"", f"status {status}, the terminal was given {written!r}, expected nothing")


def results_begin_at_the_start_of_the_line(work):
    """Not quiet, each result takes the progress line's place from its first column, and the
    last progress line is cleared at the end."""
    name = "results_begin_at_the_start_of_the_line"
    status, screen, written = on_a_terminal([], b"a\nb\nc\n")
    expected = [b"line 1: result 163", b"line 2: result 163", b"line 3: result 163", b""]
    check(name, status == 0 and [line.rstrip() for line in screen] == expected,
          f"status {status}; the terminal's lines read {screen!r}, expected {expected!r} (written: {written!r})")


def a_non_blocking_standard_input_is_read_on(work):
    """Standard input opened non-blocking, a pipe held open whose bytes another reader may take
    between the wait and the read (each read answered EAGAIN first, by a library preloaded for
    it): EAGAIN is no failure, the lines go out as they come."""
    name = "a_non_blocking_standard_input_is_read_on"
    preload = os.environ.get("HALVEDO_EAGAIN_READ")
    if not check(name, preload and os.path.exists(preload),
                 f"HALVEDO_EAGAIN_READ names no library to preload: {preload!r}"):
        return
    out, err = os.path.join(work, "non_blocking.out"), os.path.join(work, "non_blocking.err")
    reader, writer = os.pipe()
    os.set_blocking(reader, False)
    env = environment(LD_PRELOAD=preload)
    # The preloaded library is not the sanitizers' runtime: it comes before theirs.
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
    with open(out, "wb") as o, open(err, "wb") as e:
        p = start(env=env, stdin=reader, stdout=o, stderr=e)
    os.close(reader)
    os.write(writer, b"first\n")
    # A wrong byte or result, or its end, ends the wait.
    wait_for(lambda: p.poll() is not None or
             told(read(err), 1, 167) and exactly(read(out), framed(b"first"), whole=not EMULATOR))
    check(name, read(out) == framed(b"first"), f"the first line was not sent: out {read(out)!r}, err {read(err)!r}")
    try:
        os.write(writer, b"second\n")
    except BrokenPipeError:  # it ended
        pass
    os.close(writer)
    status = ended(p)
    check(name, status == 0 and read(out) == framed(b"first") + framed(b"second") and
          read(err) == b"line 1: result 167\nline 2: result 168\n",
          f"status {status}, out {read(out)!r}, err {read(err)!r}")


def closed_standard_streams_take_no_lines(work):
    """With standard output and error closed (cron, a daemon), the port the library opens must
    not take their numbers: the port gets the lines alone, not the results."""
    name = "closed_standard_streams_take_no_lines"
    for closed in [(2,), (1, 2), (0, 1, 2)]:
        port = os.path.join(work, "closed_streams_port")
        open(port, "wb").close()
        p = start(["a", "b"], env=environment(API_COM_PORT=port), stdin=subprocess.DEVNULL,
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                  preexec_fn=lambda closed=closed: [os.close(fd) for fd in closed])
        status = ended(p)
        check(name, status == 0 and read(port) == framed(b"a") + framed(b"b"),
              f"descriptors {closed} closed: status {status}, the port holds {read(port)!r}")


def words_beyond_ascii_reach_a_terminal_as_written(work):
    """A reason that names a port beyond ASCII shows on a terminal as the name was given (on
    Windows a console, which reads WriteFile's bytes in its own code page, an OEM one)."""
    name = "words_beyond_ascii_reach_a_terminal_as_written"
    master, slave = pty.openpty()
    port = "COM\u00e95"
    # Straight under Wine, not through an emulator's pipes: only a terminal makes a console.
    runner = ["wine"] if WINDOWS else []
    p = subprocess.Popen(runner + [PROGRAM, "abc"], env=environment(API_COM_PORT=port),
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    shown = bytearray()
    while chunk := read_some(master, 10):
        shown.extend(chunk)
    status = ended(p)
    os.close(master)
    check(name, status == 1 and f"cannot open {port}".encode() in shown,
          f"status {status}, the terminal showed {bytes(shown)!r}, expected 'cannot open {port}' in UTF-8")


def a_reason_is_shown_with_its_control_bytes_escaped(work):
    """Beside an api_com whose reason holds raw control bytes: each is written \\r, \\n, \\t or
    \\xhh, DEL too, and every other byte (a space, UTF-8) is kept, exactly."""
    name = "a_reason_is_shown_with_its_control_bytes_escaped"
    p = start(["--library", RAW_REASON, "abc"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
              stderr=subprocess.PIPE)
    log = p.stderr.read()
    status = ended(p)
    nl = b"\r\n" if WINDOWS else b"\n"  # Windows' C run time writes CR LF
    expected = b"line 1: result -4: \\x1b[31mjam\\r\\n\\t\\x01\\x1f\\x7f \xc3\xa9 at tray 2" + nl
    check(name, status == 1, f"exit status {status}, expected 1; standard error {log!r}")
    at = next((i for i, (a, b) in enumerate(zip(log, expected)) if a != b), min(len(log), len(expected)))
    check(name, log == expected, f"standard error {log!r}, expected {expected!r} "
          f"(from byte {at}: {log[at:at + 8]!r}, expected {expected[at:at + 8]!r})")


def typed_at_a_console(arguments, keys, work, name):
    """Runs the program under Wine with a console on a pseudo-terminal, types each of `keys`
    (Enter ends each) once the result of the line before shows (at once after a Ctrl-Z): its
    status, standard output, what the console showed."""
    out = os.path.join(work, f"{name}.out")
    master, slave = pty.openpty()
    # Raw from the start, as Wine's console sets it once it runs: keys typed before then are not
    # changed (Enter's CR to LF) or taken (Ctrl-Z, the terminal's suspend) on the way.
    tty.setraw(slave)
    with open(out, "wb") as o:
        p = subprocess.Popen(["wine", PROGRAM] + arguments, env=environment(), stdin=slave, stdout=o,
                             stderr=slave)
    os.close(slave)
    shown = bytearray()
    for count, key in enumerate(keys):
        if count > 0 and keys[count - 1] != b"\x1a" and not wait_for(lambda: shown.extend(read_some(master, 0.05)) or
                                      f"line {count}: result".encode() in shown):
            break
        os.write(master, key + b"\r")
    status = ended(p)
    while chunk := read_some(master, 1):
        shown.extend(chunk)
    os.close(master)
    return status, read(out), bytes(shown)


def a_typed_line_of_ctrl_z_ends_the_input(work):
    """Windows: a console line that is Ctrl-Z alone ends the input, as a file's end; the lines
    typed before it went out, and nothing after it does."""
    name = "a_typed_line_of_ctrl_z_ends_the_input"
    status, out, shown = typed_at_a_console([], [b"one", b"\x1a", b"not sent"], work, "ctrl_z")
    check(name, status == 0 and out == framed(b"one"),
          f"status {status}, standard output {out!r}; the console showed {shown!r}")


def typed_text_goes_out_as_a_texts_does(work):
    """Windows: a typed line's characters go out in the ANSI code page, as the same TEXT given
    as an argument does, or in the one --code-page names; never in the console's own. The
    line's end is no text: in EBCDIC (37), whose LF is another byte, Enter still ends it."""
    name = "typed_text_goes_out_as_a_texts_does"
    word = "gr\u00fc\u00dfe"
    as_argument = subprocess.run(["wine", PROGRAM, word], env=environment(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=WAIT).stdout
    for arguments, expected in [([], as_argument), (["--code-page", "65001"], framed(word.encode())),
                                (["--code-page", "37"], framed(word.encode("cp037")))]:
        status, out, shown = typed_at_a_console(arguments, [word.encode(), b"\x1a"], work, "converted")
        check(name, status == 0 and out == expected and out != framed(b"gr\x81\xe1e"),
              f"{arguments}: status {status}, standard output {out!r}, expected {expected!r}; "
              f"the console showed {shown!r}")


def typed_characters_like_a_mark_are_text(work):
    """Windows: typed characters whose bytes in the code page are those of a UTF-8 byte-order
    mark (\u00ef\u00bb\u00bf in 1252) go out, at the start of the first line too: typed text is
    converted, never taken for a file's mark."""
    name = "typed_characters_like_a_mark_are_text"
    status, out, shown = typed_at_a_console(["--code-page", "1252"], ["\u00ef\u00bb\u00bfabc".encode(), b"\x1a"],
                                            work, "typed_mark")
    check(name, status == 0 and out == framed(b"\xef\xbb\xbfabc"),
          f"status {status}, standard output {out!r}; the console showed {shown!r}")


def help_to_a_pipe_closed_says_why(work):
    """Windows: the help written to a pipe whose reader has gone is a failure with the system's
    words for it, not the C run time's EINVAL ("Invalid argument"), which names no pipe."""
    name = "help_to_a_pipe_closed_says_why"
    reader, writer = os.pipe()
    os.close(reader)
    # Straight under Wine: an emulator's pipe in between would still be read.
    p = subprocess.Popen(["wine", PROGRAM, "--help"], env=environment(), stdin=subprocess.DEVNULL,
                         stdout=writer, stderr=subprocess.PIPE)
    os.close(writer)
    log = p.stderr.read()
    status = ended(p)
    check(name, status == 1 and log.startswith(b"halvedo-send: cannot write to standard output: error ") and
          b"pipe" in log.lower(), f"status {status}, standard error {log!r}")


cases = [lines_go_out_as_they_arrive, a_failure_ends_endless_input_at_once, a_nul_byte_is_refused_as_it_is_read,
         a_reason_is_shown_with_its_control_bytes_escaped]
if WINDOWS:  # typed at a console, which Wine makes of a terminal
    cases += [a_typed_line_of_ctrl_z_ends_the_input, typed_text_goes_out_as_a_texts_does,
              typed_characters_like_a_mark_are_text, help_to_a_pipe_closed_says_why]
elif not WITH_TSAN:  # whose shadow of 2 GiB read would be four times that
    cases.append(a_line_too_long_to_send_is_refused_without_the_rest)
cases.append(words_beyond_ascii_reach_a_terminal_as_written)
# Wine turns SIGINT into Ctrl-C for the program; SIGTERM and SIGHUP end it unseen.
# The part of a line read: one byte, or more ("1 byte ... was", "2 bytes ... were").
for sig, part in [(signal.SIGINT, b"tw"), (signal.SIGINT, b"t")] if WINDOWS else \
        [(signal.SIGINT, b"tw"), (signal.SIGTERM, b"t"), (signal.SIGHUP, b"tw")]:
    def interrupt_case(work, sig=sig, part=part):
        an_interrupt_leaves_its_results(work, sig, part)
    interrupt_case.__name__ = f"an_interrupt_leaves_its_results ({INTERRUPTED[sig]}, {part!r})"
    cases.append(interrupt_case)
if not WINDOWS:  # a terminal, a pty as the port, and EIO, which Wine's console does not pass on
    cases += [typed_lines_go_out_as_they_are_typed, a_typed_mark_is_text, typing_shows_no_progress_line, an_interrupt_finishes_the_line_in_flight,
              a_read_error_inside_a_line_sends_no_part_of_it, the_progress_line_counts_only_what_was_sent,
              the_progress_line_overwrites_itself, lines_shown_on_the_terminal_are_not_overwritten,
              a_quiet_run_of_no_line_leaves_no_summary,
              results_begin_at_the_start_of_the_line, closed_standard_input_is_a_read_error,
              ignored_interrupts_stay_ignored, results_to_a_pipe_whose_reader_has_gone,
              an_interrupt_after_typing_begins_on_a_line_of_its_own, closed_standard_streams_take_no_lines,
              a_non_blocking_standard_input_is_read_on,
              a_failed_write_going_on_says_what_sent_means]
    # Under an emulator standard output passes through run-capped's pipe, which takes more
    # than a Windows command line can hold: no TEXT is held in its write there.
    cases.append(an_interrupt_while_texts_are_sent_says_how_many_were_not)
    if not WITH_TSAN:
        cases.append(an_interrupt_on_a_librarys_thread_stops_after_the_line_in_flight)
        cases.append(a_second_interrupt_ends_a_run_whose_standard_error_nobody_reads)
    for sig in [signal.SIGINT, signal.SIGTERM]:  # a FIFO as the port, which Wine cannot map
        def second_interrupt_case(work, sig=sig):
            a_second_interrupt_ends_it_at_once(work, sig)
        second_interrupt_case.__name__ = f"a_second_interrupt_ends_it_at_once ({INTERRUPTED[sig]})"
        cases.append(second_interrupt_case)
with tempfile.TemporaryDirectory() as work:
    for case in cases:
        before = len(failures)
        case(work)
        if len(failures) == before:
            print(f"ok   {case.__name__}")

if failures:
    print(f"{len(failures)} live case(s) failed")
    sys.exit(1)
print("every live case passed")
