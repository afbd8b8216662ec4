"""settings_agree.py itself: each slip below, made in a copy of the text it checks, must fail the
check, and the texts as they are must pass it. A slip's text must be in its text, so a change
there that leaves a slip stale fails here too.

    settings_agree_test.py HALVEDO_SEND MANUAL HEADER GUIDE
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from settings_agree import agreement, read  # noqa: E402

program, manual_path, header_path, guide_path = sys.argv[1:]
texts = {
    "--help": subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout,
    "manual": read(manual_path),
    "header": read(header_path),
    "guide": read(guide_path),
}
# name, text, what is in it, what the slip makes of it, what the first failure must say (None:
# the slip must pass). Each rule both ways: a setting or value one text adds, and one it drops.
SLIPS = [
    ("a setting --help alone names", "--help", "  API_COM_FLOW ",
     "  API_COM_PARITY         N, E or O\n  API_COM_FLOW ", "--help names"),
    ("a setting the header alone names", "header", " *   API_COM_FLOW ",
     " *   API_COM_PARITY         N, E or O.\n *   API_COM_FLOW ", "the header names"),
    ("a setting the guide's table alone names", "guide", "| `API_COM_FLOW` |",
     "| `API_COM_PARITY` | `N`, `E`, `O` | `N` | parity |\n| `API_COM_FLOW` |", "the guide names"),
    ("a setting the manual alone names", "manual", ".TP\n.B API_COM_FLOW\n",
     ".TP\n.B API_COM_PARITY\nN, E or O.\n.TP\n.B API_COM_FLOW\n", "the manual ['API_COM_"),
    ("a setting --help lacks", "--help",
     "  API_COM_WRITE_TIMEOUT  milliseconds the port may take nothing (default 10000)\n", "",
     "--help names"),
    ("a setting the header lacks", "header", " *   API_COM_WRITE_TIMEOUT  1 to 86400000",
     " *   WRITE_TIMEOUT          1 to 86400000",
     "the header has no entry for API_COM_WRITE_TIMEOUT"),
    ("a value after the header's list", "header", "or rtscts (RTS/CTS handshake).",
     "or rtscts (RTS/CTS handshake) or odd.", "API_COM_FLOW: the header gives the values"),
    ("a value the header's list lacks", "header", "115200, 230400, 460800 or 921600; raw.",
     "115200, 230400 or 921600; raw.", "API_COM_BAUD: the header gives the values"),
    ("a value the manual alone lists", "manual", "460800 or 921600; the line is raw.",
     "460800, 921600 or 1843200; the line is raw.", "API_COM_BAUD: the header gives the values"),
    ("a value after --help's list", "--help", "none (default), xonxoff or rtscts\n",
     "none (default), xonxoff or rtscts or odd\n", "API_COM_FLOW: --help gives the values"),
    ("--help's short list lacking a value the manual has", "--help", "none (default), xonxoff or rtscts\n",
     "none (default) or xonxoff\n", None),
    ("another default in the header", "header", "API_COM_FLOW           none (the default), xonxoff",
     "API_COM_FLOW           none, xonxoff (the default)", "API_COM_FLOW: the header gives the default"),
    ("no default in the header", "header", "9600 (the default), 19200", "9600, 19200",
     "API_COM_BAUD: the header gives the default None"),
    ("another default in the guide's table", "guide", "| `API_COM_BAUD` | 300 to 921600, the standard rates | 9600 |",
     "| `API_COM_BAUD` | 300 to 921600, the standard rates | 4800 |", "API_COM_BAUD: the guide gives the default"),
    ("a value the manual lacks in the guide's table", "guide", "| `none`, `xonxoff`, `rtscts` |",
     "| `none`, `xonxoff`, `dtrdsr` or `rtscts` |", "API_COM_FLOW: the guide gives the values"),
    # A frame is a value of its own: 7E2 has no number in it the header did not already have.
    ("a frame the header alone gives", "header", "7E1, 8O2; lower case too.",
     "7E2, 8O2; lower case too.", "API_COM_FRAME: the header gives the values"),
    ("a frame the manual alone gives", "manual", "8N1 (the default), 7E1,\n8O2;",
     "8N1 (the default), 7E1,\n8O2, 6N2;", "API_COM_FRAME: the header gives the values"),
    ("a frame after --help's list", "--help", "8N1 (default), 7E1, 8O2...",
     "8N1 (default), 7E2, 8O2...", "API_COM_FRAME: --help gives the values"),
]

failures = 0
_, problems = agreement(texts["--help"], texts["manual"], texts["header"], texts["guide"])
if problems:
    failures += 1
    print(f"FAIL the texts as they are: {problems}")
for name, which, text, slip, says in SLIPS:
    if text not in texts[which]:
        failures += 1
        print(f"FAIL {name}: {text!r} is not in the {which}")
        continue
    slipped = dict(texts, **{which: texts[which].replace(text, slip)})
    _, problems = agreement(slipped["--help"], slipped["manual"], slipped["header"], slipped["guide"])
    if says is None and not problems:
        print(f"ok   {name}: passed the check")
    elif says is None:
        failures += 1
        print(f"FAIL {name}: must pass, but {problems}")
    elif not problems:
        failures += 1
        print(f"FAIL {name}: passed the check")
    elif says not in problems[0]:
        failures += 1
        print(f"FAIL {name}: failed, but not with {says!r}: {problems}")
    else:
        print(f"ok   {name}: {problems[0]}")
print(f"settings_agree_test: {failures} check(s) failed")
sys.exit(1 if failures else 0)
