"""Follows every relative link of the README and the guides: the file or folder it names must
exist, and an anchor (#...) must be one of the headings of the Markdown file it points into, as
GitHub makes them: lower case, punctuation dropped, spaces made hyphens, a repeated heading's
anchor numbered -1, -2... Links in code (fenced blocks, `spans`) are not links.

    doc_links.py FILE.md...
"""
import os
import re
import sys

FENCE = re.compile(r"^\s*(```|~~~)")
HEADING = re.compile(r"^ {0,3}(#{1,6})\s+(.*?)\s*#*\s*$")
LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
CODE_SPAN = re.compile(r"(`+).+?\1")


def prose_lines(text):
    """(number, line) of each line outside fenced code, code spans blanked out."""
    fenced = False
    for number, line in enumerate(text.split("\n"), 1):
        if FENCE.match(line):
            fenced = not fenced
            continue
        if not fenced:
            yield number, CODE_SPAN.sub(lambda span: " " * len(span.group(0)), line)


def slug(heading):
    """GitHub's anchor of a heading's text."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link's text alone
    text = text.replace("`", "").lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every heading's anchor in a Markdown text."""
    found, seen = set(), {}
    fenced = False
    for line in text.split("\n"):
        if FENCE.match(line):
            fenced = not fenced
            continue
        match = None if fenced else HEADING.match(line)
        if match:
            base = slug(match.group(2))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
    return found


def problems_of(files, read):
    """The broken links of FILES, each file's text given by read(path)."""
    problems, links = [], 0
    for path in files:
        folder = os.path.dirname(path)
        for number, line in prose_lines(read(path)):
            for match in LINK.finditer(line):
                target = match.group(1)
                if re.match(r"^[a-z][a-z0-9+.-]*:", target, re.I):  # https:, mailto:
                    continue
                links += 1
                name, _, anchor = target.partition("#")
                where = os.path.normpath(os.path.join(folder, name)) if name else path
                if not os.path.exists(where):
                    problems.append(f"{path}:{number}: {target}: no such file or folder")
                elif anchor and not where.endswith(".md"):
                    problems.append(f"{path}:{number}: {target}: an anchor into a file that is not Markdown")
                elif anchor and anchor not in anchors(read(where)):
                    problems.append(f"{path}:{number}: {target}: {where} has no heading #{anchor}")
    return problems, links


def read_file(path):
    with open(path, encoding="utf-8") as source:
        return source.read()


if __name__ == "__main__":
    files = sys.argv[1:]
    problems, links = problems_of(files, read_file)
    for problem in problems:
        print(f"FAIL {problem}")
    if links == 0:
        problems.append("no links")
        print("FAIL no relative links found: is that the README?")
    print(f"doc_links: {links} relative links in {len(files)} files, {len(problems)} broken")
    sys.exit(1 if problems else 0)
