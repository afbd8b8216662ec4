"""The integrator's guide loads Halvedo.dll by full path as the tested example does: each
LoadLibraryEx call in its ```c blocks passes the arguments after the path that the one in
examples/c/load_at_run_time.c passes (LOAD_WITH_ALTERED_SEARCH_PATH, which the examples test
runs by full path from another folder), and no plain LoadLibrary is given a full path. Then
each slip below, made in a copy of a text, must fail the check.

    load_flags.py GUIDE EXAMPLE
"""
import re
import sys

CALL = re.compile(r"\bLoadLibraryEx[AW]?\s*\(([^()]*)\)")
PLAIN_CALL_OF_A_PATH = re.compile(r'\bLoadLibrary[AW]?\s*\(\s*L?"[^"]*\\')  # no flags: its own folder unsearched


def after_the_path(code):
    """The arguments after the first of each LoadLibraryEx call in `code`, spaces aside."""
    return [tuple(a.strip() for a in call.group(1).split(",")[1:]) for call in CALL.finditer(code)]


def guide_code(text):
    return "\n".join(block.group(1) for block in re.finditer(r"(?ms)^```c\n(.*?)^```", text))


def problems(guide, example):
    tested = set(after_the_path(example))
    if len(tested) != 1:
        return [f"the example makes {len(tested)} kinds of LoadLibraryEx call, expected one: {sorted(tested)}"]
    code = guide_code(guide)
    calls = after_the_path(code)
    if not calls:
        return ["the guide's C code makes no LoadLibraryEx call"]
    found = [f"the guide's LoadLibraryEx passes {', '.join(call)} after the path, the tested example "
             f"{', '.join(next(iter(tested)))}" for call in calls if call not in tested]
    return found + [f"the guide loads a full path with {call.group(0)}..., without LoadLibraryEx's flags"
                    for call in PLAIN_CALL_OF_A_PATH.finditer(code)]


def main(guide_path, example_path):
    with open(guide_path, encoding="utf-8") as f:
        guide = f.read()
    with open(example_path, encoding="utf-8") as f:
        example = f.read()
    failures = 0
    found = problems(guide, example)
    for problem in found:
        print(f"FAIL {guide_path}: {problem}")
    if found:
        failures += 1
    else:
        print(f"ok   the guide's LoadLibraryEx calls pass the tested example's {', '.join(after_the_path(example)[0])}")
    flags = "LOAD_WITH_ALTERED_SEARCH_PATH"
    # name, "guide" or "example", what the slip replaces in that text, and with what
    slips = [
        ("the guide without flags", "guide", "NULL, " + flags + ");", "NULL, 0);"),
        ("the guide with another flag", "guide", "NULL, " + flags + ");", "NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);"),
        ("the guide's call gone", "guide", "LoadLibraryExA(\"C:", "LoadLibraryA(\"C:"),
        ("the example with another flag", "example", flags + ")", "LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)"),
    ]
    for name, which, text, slip in slips:
        original = guide if which == "guide" else example
        if text not in original:
            failures += 1
            print(f"FAIL {name}: {text!r} is not in the {which}")
            continue
        changed = original.replace(text, slip, 1)
        found = problems(changed, example) if which == "guide" else problems(guide, changed)
        if found:
            print(f"ok   {name}: {found[0]}")
        else:
            failures += 1
            print(f"FAIL {name}: passed the check")
    print(f"load_flags: {failures} check(s) failed")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: load_flags.py GUIDE EXAMPLE", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1], sys.argv[2]))
