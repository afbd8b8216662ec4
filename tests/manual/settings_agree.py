"""The reference api_com's settings are described in three places: halvedo-send --help, its
manual (docs/halvedo-send.1) and include/api_com_reference.h; and in the table of its guide
(docs/api_com.md). They must name the same API_COM_ settings, and say the same of each: the
manual and the header the same values and default, the short --help and the guide's table no
value or default that the manual lacks.

    python3 settings_agree.py HALVEDO_SEND MANUAL HEADER [GUIDE]

A setting's values are the numbers, frames (8N1) and lists of words ("none, xonxoff or
rtscts") of its entry, its default the value beside "default".
"""
import re
import subprocess
import sys

NAME = re.compile(r"\bAPI_COM_(?!ERROR_|REFERENCE_H|API\b|CALL\b|BUILDING\b)[A-Z_]*[A-Z]\b")
NUMBER = re.compile(r"\b\d+\b")  # 0x11 is no value: no boundary after its 0
FRAME = re.compile(r"\b[5-8][NEO][12]\b")
ITEM = r"(?:[a-z][a-z0-9]*|[A-Z])"  # a word, or a parity's letter
LIST = re.compile(rf"\b{ITEM}(?:, {ITEM})+(?:,? or {ITEM})+\b")  # "or" may come again
DEFAULT = re.compile(r"(\S+?),? \((?:the )?default\)|\(default (\w+)")


def listed(found):
    return sorted(found, key=lambda value: (len(value), value))


def values(text):
    found = set(NUMBER.findall(text)) | set(FRAME.findall(text))
    # A list may be in parentheses ("parity (N, E or O)") or have them between its items
    # ("none (the default), xonxoff (...) or rtscts").
    plain = " ".join(re.sub(r"\([^()]*\)", "", text).split()).replace(" ,", ",")
    for items in LIST.findall(text) + LIST.findall(plain):
        found |= set(re.split(r",? or |, ", items))
    return found


def default(text):
    match = DEFAULT.search(text)
    return match and (match.group(1) or match.group(2))


def entries(lines, start, more):
    """{name: text}: an entry starts at a line START matches (the name, then text) and goes on
    over the lines MORE matches."""
    found, name = {}, None
    for line in lines:
        begins = start.match(line)
        if begins:
            name = begins.group(1)
            found[name] = begins.group(2)
        elif name and more(line) is not None:
            found[name] += " " + more(line)
        else:
            name = None
    return found


def manual_entries(page):
    """The entries of .TP, .B API_COM_..., then its paragraph up to the next macro that ends
    one, as text: fonts and escapes taken out."""
    lines = page.splitlines()
    found = {}
    for i, line in enumerate(lines):
        if line == ".TP" and i + 1 < len(lines) and NAME.fullmatch(lines[i + 1].removeprefix(".B ")):
            text = []
            for body in lines[i + 2:]:
                if re.match(r"\.(TP|PP|SH|SS|IP|RS)\b", body):
                    break
                body = re.sub(r"^\.(B|I|BR|RB|IR|RI) ", "", body)
                text.append(body.replace('"', ""))
            plain = re.sub(r"\\f[BIRP]|\\&|\\\(em", "", " ".join(text)).replace("\\-", "-")
            found[lines[i + 1].removeprefix(".B ")] = plain
    return found


def guide_entries(guide):
    """The rows of the guide's settings table, | `API_COM_...` | values | default | ... |, as
    text: the values, then "(default D)"."""
    found = {}
    for line in guide.replace("`", "").splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")]
        if len(cells) >= 3 and NAME.fullmatch(cells[0]):
            found[cells[0]] = f"{cells[1]} (default {cells[2]})"
    return found


def agreement(helptext, manual, header, guide=None):
    """(oks, failures): a line for each setting the texts agree on, and what they do not."""
    sources = {
        "--help": (helptext, entries(helptext.splitlines(), re.compile(r"  (API_COM_\w+)\s+(.*)"),
                                     lambda l: l.strip() if re.match(r" {10,}\S", l) else None)),
        "the manual": (manual, manual_entries(manual)),
        "the header": (header, entries(header.splitlines(), re.compile(r" \*   (API_COM_\w+)\s+(.*)"),
                                       lambda l: l[3:].strip() if re.match(r" \* {20,}\S", l) else None)),
    }
    if guide is not None:
        sources["the guide"] = (guide, guide_entries(guide))
    oks, failures = [], []
    names = {source: set(NAME.findall(text)) for source, (text, _) in sources.items()}
    for source, named in names.items():
        if named != names["the manual"]:
            failures.append(f"{source} names {listed(named)}, the manual {listed(names['the manual'])}")
    manual_entries_ = sources["the manual"][1]
    for name in sorted(names["the manual"]):
        failed = len(failures)
        if name not in manual_entries_:
            failures.append(f"the manual has no entry for {name}")
            continue
        want_values, want_default = values(manual_entries_[name]), default(manual_entries_[name])
        for source in ("the header", "--help", "the guide"):
            entry = sources[source][1].get(name) if source in sources else None
            if entry is None:
                if source == "the header":
                    failures.append(f"the header has no entry for {name}")
                continue
            got = values(entry)
            if source == "the header" and got != want_values or not got <= want_values:
                failures.append(f"{name}: {source} gives the values {listed(got)}, the manual "
                                f"{listed(want_values)}")
            got_default = default(entry)
            if (source == "the header" or got_default) and got_default != want_default:
                failures.append(f"{name}: {source} gives the default {got_default}, the manual {want_default}")
        if len(failures) == failed:
            oks.append(f"{name}: {', '.join(listed(want_values))}"
                       f"{'; default ' + want_default if want_default else ''}")
    return oks, failures


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def main():
    program, manual_path, header_path = sys.argv[1:4]
    guide = read(sys.argv[4]) if len(sys.argv) > 4 else None
    helptext = subprocess.run([program, "--help"], capture_output=True, text=True, check=True).stdout
    oks, failures = agreement(helptext, read(manual_path), read(header_path), guide)
    for ok in oks:
        print("ok   " + ok)
    for failure in failures:
        print("FAIL " + failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
