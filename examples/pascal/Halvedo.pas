{ Halvedo for Delphi and Free Pascal hosts: the declaration of its one function.

  ComSend_Str frames the text as one line (CR LF, the text, 160 spaces) and hands it to
  com_send of api_com.dll; its result comes back unchanged. The text is taken as bytes: pass a
  PAnsiChar (in Delphi 2009 and later convert a string with AnsiString(...) or
  UTF8Encode(...), whichever the printer expects). nil sends the empty text.

  stdcall, as the DLL exports it on 32-bit Windows; on 64-bit Windows there is one convention
  and stdcall means it. Failures arrive as exceptions: out of memory as code $C0000017, a
  failure raised inside com_send with its own code, both as EExternalException (or its
  descendants) with the ExceptionRecord. }
unit Halvedo;

interface

{ Bound when the program starts: Halvedo.dll, and the api_com.dll it needs, must be found. }
function ComSend_Str(Text: PAnsiChar): LongInt; stdcall; external 'Halvedo.dll';

{ For LoadLibrary and GetProcAddress(Library, 'ComSend_Str'), or by ordinal 1. }
type
  TComSend_Str = function(Text: PAnsiChar): LongInt; stdcall;

implementation

end.
