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
# name, text, what is in it, what the slip makes of it
SLIPS = [
    ("a value after the header's list", "header", "or rtscts (RTS/CTS handshake).",
     "or rtscts (RTS/CTS handshake) or odd."),
    ("a value after --help's list", "--help", "none (default), xonxoff or rtscts\n",
     "none (default), xonxoff or rtscts or odd\n"),
    ("another default in the header", "header", "API_COM_FLOW           none (the default), xonxoff",
     "API_COM_FLOW           none, xonxoff (the default)"),
    ("another default in the guide's table", "guide", "| `API_COM_BAUD` | 300 to 921600, the standard rates | 9600 |",
     "| `API_COM_BAUD` | 300 to 921600, the standard rates | 4800 |"),
    ("a value the manual lacks in the guide's table", "guide", "| `none`, `xonxoff`, `rtscts` |",
     "| `none`, `xonxoff`, `dtrdsr` or `rtscts` |"),
]

failures = 0
_, problems = agreement(texts["--help"], texts["manual"], texts["header"], texts["guide"])
if problems:
    failures += 1
    print(f"FAIL the texts as they are: {problems}")
for name, which, text, slip in SLIPS:
    if text not in texts[which]:
        failures += 1
        print(f"FAIL {name}: {text!r} is not in the {which}")
        continue
    slipped = dict(texts, **{which: texts[which].replace(text, slip)})
    _, problems = agreement(slipped["--help"], slipped["manual"], slipped["header"], slipped["guide"])
    if problems:
        print(f"ok   {name}: {problems[0]}")
    else:
        failures += 1
        print(f"FAIL {name}: passed the check")
print(f"settings_agree_test: {failures} check(s) failed")
sys.exit(1 if failures else 0)
