// A C# host calling the library through P/Invoke, with each form of the declaration. The
// lines go to the reference api_com's standard output, where the test compares them byte for
// byte; each result (the reference api_com returns the count) is checked here.
using System;
using System.Runtime.InteropServices;

public static class CSharpHost
{
    static int failures;

    static void Expect(string name, int result, int textLength)
    {
        bool ok = result == 162 + textLength;
        Console.Error.WriteLine((ok ? "ok   " : "FAIL ") + name + ": result " + result +
                                (ok ? "" : ", expected " + (162 + textLength)));
        if (!ok) failures++;
    }

    public static int Main()
    {
        Expect("string", Halvedo.ComSend_Str("abc"), 3);
        Expect("null string", Halvedo.ComSend_Str((string)null), 0);
        byte[] high = new byte[129];
        for (int i = 0; i < 128; i++) high[i] = (byte)(0x80 + i);
        Expect("byte[] 0x80..0xFF", Halvedo.ComSend_Str(high), 128);
        Expect("byte[] in Latin-1", Halvedo.ComSend_Str(new byte[] { 0x63, 0x61, 0x66, 0xE9, 0 }), 4);
        Expect("null byte[]", Halvedo.ComSend_Str((byte[])null), 0);
        IntPtr memory = Marshal.AllocHGlobal(4);
        Marshal.Copy(new byte[] { 0x70, 0x74, 0x72, 0 }, 0, memory, 4);
        Expect("IntPtr", Halvedo.ComSend_Str(memory), 3);
        Marshal.FreeHGlobal(memory);
        Expect("IntPtr.Zero", Halvedo.ComSend_Str(IntPtr.Zero), 0);
        // Mono converts a string to UTF-8: "é" goes out as C3 A9.
        Expect("string \u00e9 (UTF-8 on Mono)", Halvedo.ComSend_Str("\u00e9"), 2);
        return failures;
    }
}
