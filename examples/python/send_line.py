"""Sends one line through Halvedo from Python, with ctypes."""
import ctypes
import sys

if sys.platform == "win32":
    # 32-bit Halvedo.dll is stdcall: WinDLL. (On 64-bit Windows both are the same convention.)
    halvedo = ctypes.WinDLL("Halvedo.dll")
else:
    halvedo = ctypes.CDLL(sys.argv[2] if len(sys.argv) > 2 else "libHalvedo.so.1")

com_send_str = halvedo.ComSend_Str
com_send_str.argtypes = [ctypes.c_char_p]
com_send_str.restype = ctypes.c_int32

text = sys.argv[1] if len(sys.argv) > 1 else "Hello from Halvedo"
result = com_send_str(text.encode("latin-1"))  # bytes as they are: no code-page conversion
print(f"ComSend_Str: {result}", file=sys.stderr)
sys.exit(0 if result >= 0 else 1)
