"""doc_links.py itself: each slip below, made in a copy of the text of one file, must fail the
check, and the files as they are must pass it. A slip's text must be in its file, so a change
there that leaves a slip stale fails here too.

    doc_links_test.py SOURCE_DIR
"""
import os
import sys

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
print(f"doc_links_test: {failures} check(s) failed")
sys.exit(1 if failures else 0)
