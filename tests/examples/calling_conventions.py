"""Every declaration of ComSend_Str for a runtime that no test here runs on Windows says the
convention that the 32-bit Halvedo.dll needs (stdcall): a .NET DllImport (C# and VB.NET) with
CallingConvention.StdCall, a LibraryImport with CallConvStdcall, Python's ctypes with WinDLL
on Windows (CDLL is the C convention). On 64-bit Windows and Linux either is right, so a slip
shows only on 32-bit Windows, under a .NET or Python that the tests cannot run.

    calling_conventions.py FILE...

Each FILE is C# (.cs), VB.NET (.vb), Python (.py) or Markdown (.md: its ```csharp, ```vb and
```python blocks, and LibraryImport in its text); each must hold at least one declaration.
"""
import ast
import re
import sys

LANGUAGES = {".cs": "csharp", ".vb": "vb", ".py": "python"}


def line_of(text, offset):
    return text.count("\n", 0, offset) + 1


def dotnet_attribute_problems(code, first_line, stdcall, attribute_pattern, declaration_pattern):
    """A DllImport attribute (attribute_pattern, its arguments as group "args") before each
    declaration of ComSend_Str (declaration_pattern), and StdCall (stdcall) in its arguments;
    and StdCall in every DllImport that names ComSend_Str as its entry point."""
    problems, found = [], 0
    attributes = list(re.finditer(attribute_pattern, code, re.S))
    checked = set()
    for declaration in re.finditer(declaration_pattern, code):
        found += 1
        line = first_line + line_of(code, declaration.start()) - 1
        # The attribute that ends right before the declaration (modifiers and other attributes
        # between them aside).
        before = [a for a in attributes if a.end() <= declaration.start()
                  and not re.search(r"[;{}]|\bFunction\b|\bSub\b", code[a.end():declaration.start()])]
        if not before:
            problems.append(f"line {line}: ComSend_Str declared without a DllImport")
        else:
            checked.add(before[-1].start())
            if not re.search(stdcall, before[-1].group("args")):
                problems.append(f"line {line}: the DllImport of ComSend_Str lacks the StdCall convention")
    for attribute in attributes:
        args = attribute.group("args")
        if (attribute.start() not in checked and re.search(r'EntryPoint\s*:?=\s*"ComSend_Str"', args)
                and not re.search(stdcall, args)):
            line = first_line + line_of(code, attribute.start()) - 1
            problems.append(f"line {line}: a DllImport of ComSend_Str lacks the StdCall convention")
    return problems, found


def csharp_problems(code, first_line):
    return dotnet_attribute_problems(
        code, first_line, r"CallingConvention\s*=\s*CallingConvention\.StdCall\b",
        r"\[\s*DllImport\s*\((?P<args>[^\]]*)\)\s*\]",
        r"\bextern\b[^;(]*\bComSend_Str\s*\(")


def vb_problems(code, first_line):
    # Declare statements are stdcall by the language's rule: only DllImport says a convention.
    return dotnet_attribute_problems(
        code, first_line, r"CallingConvention\s*:=\s*CallingConvention\.StdCall\b",
        r"<\s*DllImport\s*\((?P<args>[^>]*)\)\s*>",
        r"(?im)^(?![^\n]*\bDeclare\b)[^\n']*\bFunction\s+ComSend_Str\s*\(")


def is_windows_test(test):
    """sys.platform == "win32" or os.name == "nt", as the test of an if statement."""
    text = ast.unparse(test).replace("'", '"')
    return text in ('sys.platform == "win32"', 'os.name == "nt"')


def ctypes_name(node):
    if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "ctypes":
        return node.attr
    return None


C_LOADERS = {"CDLL", "cdll", "PyDLL", "pydll"}
STDCALL_LOADERS = {"WinDLL", "windll", "OleDLL", "oledll"}


def python_problems(code, first_line):
    if "ComSend_Str" not in code:
        return [], 0
    try:
        tree = ast.parse(code)
    except SyntaxError as error:
        return [f"line {first_line + (error.lineno or 1) - 1}: not Python that can be checked: {error.msg}"], 0
    problems = []
    stdcall_loads = c_loads = 0

    def visit(node, windows):
        nonlocal stdcall_loads, c_loads
        if isinstance(node, ast.If) and is_windows_test(node.test):
            for child in node.body:
                visit(child, True)
            for child in node.orelse:
                visit(child, False)
            return
        name = ctypes_name(node)
        line = first_line + getattr(node, "lineno", 1) - 1
        if name in STDCALL_LOADERS:
            stdcall_loads += 1
        elif name in C_LOADERS:
            c_loads += 1
            if windows:
                problems.append(f"line {line}: ctypes.{name} on Windows, the C convention: WinDLL is stdcall")
        if isinstance(node, ast.Call) and ctypes_name(node.func) in C_LOADERS:
            names = [n.value for n in ast.walk(node) if isinstance(n, ast.Constant) and isinstance(n.value, str)]
            if any(n.lower().endswith(".dll") for n in names):
                problems.append(f"line {line}: a DLL loaded with ctypes.{ctypes_name(node.func)}, "
                                "the C convention: WinDLL is stdcall")
        for child in ast.iter_child_nodes(node):
            visit(child, windows)

    visit(tree, False)
    if stdcall_loads == 0:
        problems.append(f"line {first_line}: ComSend_Str used, but no ctypes.WinDLL for Windows")
    return problems, stdcall_loads + c_loads


CHECKS = {"csharp": csharp_problems, "vb": vb_problems, "python": python_problems}


def markdown_problems(text):
    """The Markdown file's code blocks, each as its language's source, and LibraryImport of
    ComSend_Str in its text: CallConvStdcall in the same paragraph or list item."""
    problems, found = [], 0
    for block in re.finditer(r"(?m)^```(\w+)\n(.*?)^```", text, re.S):
        check = CHECKS.get({"cs": "csharp", "vbnet": "vb", "py": "python"}.get(block.group(1), block.group(1)))
        if check:
            block_problems, block_found = check(block.group(2), line_of(text, block.start(2)))
            problems += block_problems
            found += block_found
    offset = 0
    for part in re.split(r"\n(?=\s*\n|\s*[-*] )", text):
        if re.search(r"LibraryImport\s*\([^)]*ComSend_Str", part):
            found += 1
            if not re.search(r"\bCallConvStdcall\b", part):
                problems.append(f"line {line_of(text, text.find(part, offset))}: "
                                "a LibraryImport of ComSend_Str without CallConvStdcall")
        offset += len(part)
    return problems, found


def problems_of(path, text):
    """What is wrong with the declarations in the file's text, and how many there are."""
    extension = path[path.rfind("."):]
    if extension == ".md":
        problems, found = markdown_problems(text)
    elif extension in LANGUAGES:
        problems, found = CHECKS[LANGUAGES[extension]](text, 1)
    else:
        problems, found = ["not C#, VB.NET, Python or Markdown"], 0
    if found == 0 and not problems:
        problems = ["no declaration of ComSend_Str to check"]
    return problems, found


def main(files):
    if not files:
        print("usage: calling_conventions.py FILE...", file=sys.stderr)
        return 2
    failed = False
    for path in files:
        with open(path, encoding="utf-8") as source:
            problems, found = problems_of(path, source.read())
        for problem in problems:
            print(f"FAIL {path}: {problem}")
        if problems:
            failed = True
        else:
            print(f"ok   {path}: {found} declaration(s) of ComSend_Str, each with its convention")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
