"""Sends one line through Halvedo from Python, with ctypes.

    python send_line.py [TEXT [LIBRARY]]

LIBRARY: by default Halvedo.dll beside this script on Windows, libHalvedo.so.1 on Linux.
Exit status: 0 sent, 1 a negative result, 2 the library could not be loaded or has no
ComSend_Str, 3 TEXT has a character with no byte in latin-1 (Windows; nothing is sent).
"""
import ctypes
import os
import sys

if sys.platform == "win32":
    # Python 3.8 and later search neither the current folder nor PATH for a DLL: give the full
    # path. With a path, the DLL's own folder is searched for the api_com.dll it imports.
    default = os.path.join(os.path.dirname(os.path.abspath(__file__)), "Halvedo.dll")
    load = ctypes.WinDLL  # stdcall, as the 32-bit DLL exports it; one convention on 64-bit
else:
    default = "libHalvedo.so.1"
    load = ctypes.CDLL
name = sys.argv[2] if len(sys.argv) > 2 else default
try:
    halvedo = load(name)
except OSError as error:  # the loader's own reason
    print(f"cannot load {name}: {error}", file=sys.stderr)
    sys.exit(2)

try:
    com_send_str = halvedo.ComSend_Str
except AttributeError as error:  # a library, but not Halvedo
    print(f"no ComSend_Str in {name}: {error}", file=sys.stderr)
    sys.exit(2)
com_send_str.argtypes = [ctypes.c_char_p]
com_send_str.restype = ctypes.c_int32

text = sys.argv[1] if len(sys.argv) > 1 else "Hello from Halvedo"
# The library takes bytes. A POSIX program is given its arguments as bytes: they go out as
# given (os.fsencode undoes Python's decoding, a byte that is no UTF-8, such as 0xFF, too).
# Windows gives characters: latin-1 turns each one up to U+00FF into the one byte of its number;
# encode in the code page the device expects instead, e.g. text.encode("cp850").
if sys.platform != "win32" and len(sys.argv) > 1:
    line = os.fsencode(text)
else:
    try:
        line = text.encode("latin-1")
    except UnicodeEncodeError as error:  # never a "?" in its place
        character = error.object[error.start]
        print(f"cannot send {text!r}: U+{ord(character):04X} has no byte in {error.encoding}",
              file=sys.stderr)
        sys.exit(3)
result = com_send_str(line)
print(f"ComSend_Str: {result}", file=sys.stderr)
sys.exit(0 if result >= 0 else 1)
