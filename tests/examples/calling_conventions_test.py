"""calling_conventions.py itself: each slip below, made in a copy of the text it checks, must
fail the check, and the texts as they are must pass it. A slip's text must be in its file, so a
change there that leaves a slip stale fails here too.

    calling_conventions_test.py GUIDE EXAMPLES_DIR
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from calling_conventions import problems_of  # noqa: E402

guide, examples = sys.argv[1], sys.argv[2]
csharp = os.path.join(examples, "csharp", "Halvedo.cs")
python = os.path.join(examples, "python", "send_line.py")
STDCALL = "CallingConvention = CallingConvention.StdCall"
# name, file, text in it, what the slip makes of it
SLIPS = [
    ("the string overload without StdCall", csharp, STDCALL + ",\n", "\n"),
    ("the byte[] overload with Cdecl", csharp, STDCALL + ")]\n    public static extern int ComSend_Str(byte[]",
     "CallingConvention = CallingConvention.Cdecl)]\n    public static extern int ComSend_Str(byte[]"),
    ("the IntPtr overload by its name alone", csharp,
     '[DllImport(Library, EntryPoint = "ComSend_Str", ' + STDCALL + ")]\n    public static extern int ComSend_Str(IntPtr",
     "[DllImport(Library)]\n    public static extern int ComSend_Str(IntPtr"),
    ("the guide's C# declaration without StdCall", guide, ', ' + STDCALL + ")]\npublic static extern int ComSend_Str(byte[]",
     ")]\npublic static extern int ComSend_Str(byte[]"),
    ("the guide's VB.NET declaration with Cdecl", guide, "CallingConvention:=CallingConvention.StdCall",
     "CallingConvention:=CallingConvention.Cdecl"),
    ("the guide's LibraryImport without CallConvStdcall", guide,
     "`[UnmanagedCallConv(CallConvs = new[] { typeof(CallConvStdcall) })]` on\n", "on\n"),
    ("the guide's Python with CDLL for Halvedo.dll", guide, 'ctypes.WinDLL(os.path.join(folder, "Halvedo.dll"))',
     'ctypes.CDLL(os.path.join(folder, "Halvedo.dll"))'),
    ("the Python example with CDLL on Windows", python, "load = ctypes.WinDLL", "load = ctypes.CDLL"),
    ("a file with no declaration", csharp, "ComSend_Str(", "Other("),
]

failures = 0
for path in (guide, csharp, python):
    with open(path, encoding="utf-8") as source:
        problems, _ = problems_of(path, source.read())
    if problems:
        failures += 1
        print(f"FAIL {path} as it is: {problems}")
for name, path, text, slip in SLIPS:
    with open(path, encoding="utf-8") as source:
        original = source.read()
    if text not in original:
        failures += 1
        print(f"FAIL {name}: {text!r} is not in {path}")
        continue
    problems, _ = problems_of(path, original.replace(text, slip))
    if problems:
        print(f"ok   {name}: {problems[0]}")
    else:
        failures += 1
        print(f"FAIL {name}: passed the check")
print(f"calling_conventions_test: {failures} check(s) failed")
sys.exit(1 if failures else 0)
