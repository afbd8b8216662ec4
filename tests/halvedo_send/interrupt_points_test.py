#!/usr/bin/env python3
"""halvedo-send interrupted at each point where an interrupt can come between its looking and
its acting: just before a wait for input, as a read returns, in the middle of a write to
standard error, delivered there by the test build's calls (interrupt_points.cpp), not by timing.
Each ends the run as the interrupt does, saying where it stopped and what was left, with no line
sent after it; a second interrupt ends it at once.
  interrupt_points_test.py SEAM_PROGRAM LIBRARY [EMULATOR...]"""
import os
import signal
import subprocess
import sys
import tempfile

PROGRAM, LIBRARY = sys.argv[1], sys.argv[2]
EMULATOR = [word for word in sys.argv[3:] if word]
WINDOWS = PROGRAM.endswith(".exe")
NL = b"\r\n" if WINDOWS else b"\n"  # Windows' standard error has CR LF
# Windows: STATUS_CONTROL_C_EXIT, of which an emulator's exit status keeps the low byte.
INTERRUPTED = 0xC000013A & 0xFF if WINDOWS else -signal.SIGINT
WAIT = 60  # seconds a run may take on a loaded machine before it counts as never ending
REST = b"the rest of standard input was not read"


class Ended(bytes):
    """Standard input that ends after these bytes: closed once they are written."""


def framed(text):
    return b"\r\n" + text + b" " * 160


def said(*lines):
    return b"".join(line + NL for line in lines)


def half(text):
    """What a write cut short by an interrupt that ends the program leaves of `text`."""
    return text[:len(text) // 2]


def result(line, text):
    return b"line %d: result %d" % (line, len(framed(text)))


# name, TEXT arguments, standard input (held open after it unless Ended; None: the TEXTs), where
# the interrupts come, standard output and error expected.
CASES = [
    ("just before the first wait for input", [], b"", "wait:1",
     b"", said(b"halvedo-send: interrupted before line 1: " + REST)),
    ("just before the wait after a line", [], b"one\n", "wait:2",
     framed(b"one"), said(result(1, b"one"), b"halvedo-send: interrupted after line 1: " + REST)),
    # What the read took is not sent, a whole line of it too, but counted.
    ("as a read of a line and a part returns", [], b"one\ntw", "read:1",
     b"", said(b"halvedo-send: interrupted before line 1: 6 bytes read from line 1 on were not sent, "
               b"and " + REST)),
    # The end read as the interrupt came: nothing is left unread, though a last line may be unsent.
    ("as a read of the end returns", [], Ended(b"one\n"), "read:2",
     framed(b"one"), said(result(1, b"one"), b"halvedo-send: interrupted after line 1")),
    ("as a read of the end after a part returns", [], Ended(b"one\ntw"), "read:2",
     framed(b"one"), said(result(1, b"one"), b"halvedo-send: interrupted after line 1: 2 bytes read from line 2 "
                                              b"on were not sent")),
    ("in a write of a result, TEXTs left", ["one", "two", "three"], None, "write:1",
     framed(b"one"), said(result(1, b"one"), b"halvedo-send: interrupted after line 1: 2 more lines were not sent")),
    ("in a write of a result, lines read and left", [], b"one\ntwo\n", "write:1",
     framed(b"one"), said(result(1, b"one"), b"halvedo-send: interrupted after line 1: 4 bytes read from line 2 "
                                              b"on were not sent, and " + REST)),
    ("in the write of the last TEXT's result", ["one"], None, "write:1",
     framed(b"one"), said(result(1, b"one"), b"halvedo-send: interrupted after line 1")),
    # The second ends it at once, in the write: only the half written before it is there.
    ("twice in a write", ["one", "two"], None, "write:1,write:1",
     framed(b"one"), half(said(result(1, b"one")))),
    ("before a wait, then in the report's write", [], b"one\n", "wait:2,write:2",
     framed(b"one"), said(result(1, b"one")) + half(said(b"halvedo-send: interrupted after line 1: " + REST))),
]


def run(arguments, stdin, points):
    """The program's status, standard output and standard error; standard input, when given, is
    held open after `stdin` unless it is Ended."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("API_COM_")}
    env["HALVEDO_INTERRUPT_AT"] = points
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        p = subprocess.Popen(EMULATOR + [PROGRAM, "--library", LIBRARY] + arguments, env=env,
                             stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                             stdout=out, stderr=err)
        if stdin is not None:
            p.stdin.write(stdin)
            p.stdin.flush()
            if isinstance(stdin, Ended):
                p.stdin.close()
        try:
            status = p.wait(WAIT)
        except subprocess.TimeoutExpired:
            p.kill()
            status = f"still running after {WAIT} s ({p.wait()})"
        if p.stdin:
            p.stdin.close()
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


failures = []
for name, arguments, stdin, points, out_expected, err_expected in CASES:
    status, out, err = run(arguments, stdin, points)
    problems = []
    if status != INTERRUPTED:
        problems.append(f"exit status {status}, expected {INTERRUPTED}")
    if out != out_expected:
        problems.append(f"standard output {out!r}, expected {out_expected!r}")
    if err != err_expected:
        problems.append(f"standard error {err!r}, expected {err_expected!r}")
    if problems:
        failures.append(name)
        print(f"FAIL {name} ({points}): " + "; ".join(problems))
    else:
        print(f"ok   {name} ({points})")

if failures:
    print(f"{len(failures)} of {len(CASES)} interrupt points failed")
    sys.exit(1)
print("every interrupt point passed")
