"""doc_links.py itself: each slip below, made in a copy of the text of one file, must fail the
check, and the files as they are must pass it. A slip's text must be in its file, so a change
there that leaves a slip stale fails here too.

    doc_links_test.py SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from doc_links import problems_of, read_file  # noqa: E402

source = sys.argv[1]
readme = os.path.join(source, "README.md")
guide = os.path.join(source, "docs", "integrating.md")
files = [readme, guide]
# name, file, text in it, what the slip makes of it
SLIPS = [
    ("a link to a file that does not exist", readme, "(docs/integrating.md)", "(docs/integrate.md)"),
    ("an anchor that no heading of the other file makes", readme,
     "(docs/building.md#the-tests-folder-by-folder)", "(docs/building.md#the-tests-by-folder)"),
    ("an anchor that no heading of the same file makes", guide, "(#which-width)", "(#which-widths)"),
    ("a heading renamed under the links to it", guide, "\n## Which width\n", "\n## Which widths\n"),
    ("an anchor spelt as the heading, not as GitHub makes it", guide,
     "(#where-api_comdll-must-be)", "(#where-api_com.dll-must-be)"),
    ("an anchor into a file that is not Markdown", guide,
     "(../examples/c/send_line.c)", "(../examples/c/send_line.c#main)"),
]

failures = 0
problems, links = problems_of(files, read_file)
if problems or links == 0:
    failures += 1
    print(f"FAIL the files as they are: {links} links, {problems}")
for name, path, text, slip in SLIPS:
    original = read_file(path)
    if text not in original:
        failures += 1
        print(f"FAIL {name}: {text!r} is not in {path}")
        continue
    slipped = {path: original.replace(text, slip, 1)}
    problems, _ = problems_of(files, lambda p: slipped[p] if p in slipped else read_file(p))
    if problems:
        print(f"ok   {name}: {problems[0]}")
    else:
        failures += 1
        print(f"FAIL {name}: passed the check")

# Headings numbered and code fences, on a text of its own in the README's place: name, the
# text, how many links the check must find in it, the anchor it must call missing (None: it
# must pass). Repeated headings are numbered -1, -2... from the second on; a "#" line inside
# fenced code is no heading and takes no number; a link in code is no link.
TEXTS = [
    ("a repeated heading's first anchor", "## Setup\n## Setup\n[a](#setup)\n", 1, None),
    ("a repeated heading's second anchor", "## Setup\n## Setup\n[a](#setup-1)\n", 1, None),
    ("a repeated heading's third anchor", "## Setup\n## Setup\n## Setup\n[a](#setup-2)\n", 1, None),
    ("a number past the repeats", "## Setup\n## Setup\n[a](#setup-2)\n", 1, "#setup-2"),
    ("a number on a heading made once", "## Setup\n[a](#setup-1)\n", 1, "#setup-1"),
    ("a number from 0", "## Setup\n## Setup\n[a](#setup-0)\n", 1, "#setup-0"),
    ("repeats counted by their anchor, not their text", "## Set-up\n## Set up\n[a](#set-up-1)\n", 1, None),
    ("a fenced # line as the only heading", "```sh\n# setup\n```\n[a](#setup)\n", 1, "#setup"),
    ("a ~~~-fenced # line as the only heading", "~~~\n# setup\n~~~\n[a](#setup)\n", 1, "#setup"),
    ("a fenced # line before two headings",
     "```sh\n# setup\n```\n## Setup\n## Setup\n[a](#setup-2)\n", 1, "#setup-2"),
    ("the heading after a fenced # line", "```sh\n# setup\n```\n## Setup\n[a](#setup)\n", 1, None),
    ("a heading after the fence closes", "```\ncode\n```\n## After\n[a](#after)\n", 1, None),
    ("a link inside fenced code", "## Setup\n```\n[a](#nowhere)\n```\n", 0, None),
    ("a link in a code span", "## Setup\n`[a](#nowhere)`\n", 0, None),
]
for name, text, want_links, missing in TEXTS:
    problems, links = problems_of([readme], lambda p: text if p == readme else read_file(p))
    if links != want_links:
        failures += 1
        print(f"FAIL {name}: {links} links found, expected {want_links}")
    elif missing is None and problems:
        failures += 1
        print(f"FAIL {name}: must pass, but {problems}")
    elif missing is not None and not any(f"has no heading {missing}" in p for p in problems):
        failures += 1
        print(f"FAIL {name}: {problems or 'passed'}, expected no heading {missing}")
    else:
        print(f"ok   {name}: {problems[0] if problems else 'passed'}")
# The command itself: files with no relative link in them are no pass (a reading that finds
# none would pass everything).
with tempfile.TemporaryDirectory() as folder:
    bare = os.path.join(folder, "README.md")
    with open(bare, "w", encoding="utf-8") as f:
        f.write("# Title\n\nNo link, [one outside](https://example.org).\n")
    run = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                       "doc_links.py"), bare],
                         capture_output=True, text=True)
    if run.returncode == 0:
        failures += 1
        print(f"FAIL a file with no relative link: exit 0, {run.stdout.strip()!r}")
    else:
        print(f"ok   a file with no relative link: exit {run.returncode}")
print(f"doc_links_test: {failures} check(s) failed")
sys.exit(1 if failures else 0)
