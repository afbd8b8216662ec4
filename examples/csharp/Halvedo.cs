// Halvedo for C# hosts (.NET on Windows, Mono elsewhere): the declaration of its one function.
//
// ComSend_Str frames the text as one line (CR LF, the text, 160 spaces) and hands it to
// com_send of api_com; its result comes back unchanged. The library takes bytes, so the byte[]
// form is the one that sends exact bytes: encode the text in the printer's code page and end it
// with a 0. A string is converted by the runtime: to the ANSI code page by .NET on Windows, to
// UTF-8 by Mono. null sends the empty text.
//
// StdCall, as the DLL exports it on 32-bit Windows; on 64-bit Windows and Linux there is one
// convention and StdCall means it. The process's width picks the DLL: a 32-bit process needs
// the 32-bit Halvedo.dll. AnyCPU runs as 32-bit on .NET Framework with "Prefer 32-bit", else at
// the machine's width (.NET 6 and later ignore "Prefer 32-bit"): set the platform target.
// The first call loads the library: DllNotFoundException when it, or the api_com it needs, is
// not found; BadImageFormatException for a DLL of the other width.
using System;
using System.Runtime.InteropServices;

public static class Halvedo
{
    // "Halvedo": Halvedo.dll on Windows, libHalvedo.so on Linux (found through LD_LIBRARY_PATH),
    // or libHalvedo.so.1 where the host's dllmap names it (Host.exe.config).
    const string Library = "Halvedo";

    [DllImport(Library, EntryPoint = "ComSend_Str", CallingConvention = CallingConvention.StdCall,
               CharSet = CharSet.Ansi, BestFitMapping = false, ThrowOnUnmappableChar = true)]
    public static extern int ComSend_Str(string text);

    // The text's bytes followed by a 0 byte.
    [DllImport(Library, EntryPoint = "ComSend_Str", CallingConvention = CallingConvention.StdCall)]
    public static extern int ComSend_Str(byte[] text);

    // Memory of the host's own holding a NUL-terminated text.
    [DllImport(Library, EntryPoint = "ComSend_Str", CallingConvention = CallingConvention.StdCall)]
    public static extern int ComSend_Str(IntPtr text);
}
