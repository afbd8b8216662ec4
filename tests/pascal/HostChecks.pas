{ The checks a Pascal host makes of Halvedo.dll, sending through the recording api_com.dll
  beside it: the exact bytes and results, com_send raising into the host's try/except and
  try/finally, out of memory on 32-bit Windows, and, on 32-bit Windows, that each call leaves
  the stack pointer where it was. Each check prints "ok" or "FAIL" with what it got. }
unit HostChecks;

{$mode objfpc}{$H+}

interface

uses Windows, SysUtils, Halvedo;

procedure Check(Ok: Boolean; const Name, Detail: string);
{ Runs every check through Send; api_com.dll (the recorder) must be loaded by then. }
procedure RunChecks(Send: TComSend_Str);
{ The exit status: the number of failed checks. }
function Failures: LongInt;

implementation

type
  TRecorderReset = procedure(Result: LongInt); cdecl;
  TRecorderSwitch = procedure(On: LongInt); cdecl;
  TRecorderCalls = function: PtrUInt; cdecl;
  TRecorderCount = function(Call: PtrUInt): LongInt; cdecl;
  TRecorderBytes = function(Call: PtrUInt): PAnsiChar; cdecl;

const
  FailureCode = $E0C0FFEE;     { what the recorder raises, with one parameter }
  FailureParameter = $0DDBA11;
  StatusNoMemory = $C0000017;

var
  FailureCount: LongInt = 0;
  RecorderReset: TRecorderReset;
  RecorderRaise, RecorderKeepBytes: TRecorderSwitch;
  RecorderCalls: TRecorderCalls;
  RecorderCount: TRecorderCount;
  RecorderBytes: TRecorderBytes;

procedure Check(Ok: Boolean; const Name, Detail: string);
begin
  if Ok then
    WriteLn('ok   ', Name)
  else
  begin
    WriteLn('FAIL ', Name, ': ', Detail);
    Inc(FailureCount);
  end;
end;

function Failures: LongInt;
begin
  Result := FailureCount;
end;

procedure LoadRecorder;
var
  Module: HMODULE;
begin
  Module := GetModuleHandle('api_com.dll');
  Pointer(RecorderReset) := GetProcAddress(Module, 'recorder_reset');
  Pointer(RecorderRaise) := GetProcAddress(Module, 'recorder_raise');
  Pointer(RecorderKeepBytes) := GetProcAddress(Module, 'recorder_keep_bytes');
  Pointer(RecorderCalls) := GetProcAddress(Module, 'recorder_calls');
  Pointer(RecorderCount) := GetProcAddress(Module, 'recorder_count');
  Pointer(RecorderBytes) := GetProcAddress(Module, 'recorder_bytes');
  if (Module = 0) or (Pointer(RecorderReset) = nil) or (Pointer(RecorderBytes) = nil) then
  begin
    WriteLn('FAIL the recording api_com.dll is not loaded beside Halvedo.dll');
    Halt(100);
  end;
end;

{$ifdef CPUI386}
{$asmmode intel}
{ Calls Send, and tells how far the stack pointer moved across the call: 0 when the function is
  declared with the convention the DLL has. }
function CallMeasured(Send: TComSend_Str; Text: PAnsiChar; out Moved: PtrInt): LongInt;
var
  Before, After: PtrUInt;
begin
  asm
    mov Before, esp
  end;
  Result := Send(Text);
  asm
    mov After, esp
  end;
  Moved := PtrInt(After) - PtrInt(Before);
end;
{$endif}

function CallChecked(Send: TComSend_Str; Text: PAnsiChar; const Name: string): LongInt;
{$ifdef CPUI386}
var
  Moved: PtrInt;
begin
  Result := CallMeasured(Send, Text, Moved);
  Check(Moved = 0, Name + ': the stack pointer is where it was',
        'moved by ' + IntToStr(Moved) + ' bytes');
end;
{$else}
begin
  Result := Send(Text);
end;
{$endif}

{ CR LF, the text, 160 spaces, and the NUL after them. }
function Expected(const Text: AnsiString): AnsiString;
begin
  Result := #13#10 + Text + StringOfChar(' ', 160) + #0;
end;

procedure CheckFraming(Send: TComSend_Str; const Name: string; const Text: AnsiString;
                       PassNil: Boolean);
var
  Want: AnsiString;
  Got: PAnsiChar;
  Result_, I: LongInt;
  Detail: string;
begin
  RecorderReset(4242);
  if PassNil then
    Result_ := CallChecked(Send, nil, Name)
  else
    Result_ := CallChecked(Send, PAnsiChar(Text), Name);
  Check(Result_ = 4242, Name + ': the result comes back', 'got ' + IntToStr(Result_));
  if RecorderCalls() <> 1 then
  begin
    Check(False, Name + ': one call of com_send', IntToStr(RecorderCalls()) + ' calls');
    Exit;
  end;
  Want := Expected(Text);
  Check(RecorderCount(0) = Length(Want) - 1, Name + ': the count',
        'got ' + IntToStr(RecorderCount(0)) + ', expected ' + IntToStr(Length(Want) - 1));
  Got := RecorderBytes(0);
  Detail := '';
  for I := 1 to Length(Want) do
    if Got[I - 1] <> Want[I] then
    begin
      Detail := Format('offset %d: got $%.2x, expected $%.2x',
                       [I - 1, Ord(Got[I - 1]), Ord(Want[I])]);
      Break;
    end;
  Check(Detail = '', Name + ': the exact bytes', Detail);
end;

procedure CheckResults(Send: TComSend_Str);
const
  Results: array[0..5] of LongInt = (0, 1, -1, 165, Low(LongInt), High(LongInt));
var
  Value, Got: LongInt;
begin
  for Value in Results do
  begin
    RecorderReset(Value);
    Got := CallChecked(Send, 'abc', 'result ' + IntToStr(Value));
    Check(Got = Value, 'result ' + IntToStr(Value) + ' comes back unchanged', 'got ' + IntToStr(Got));
  end;
end;

procedure CheckComSendRaising(Send: TComSend_Str);
var
  FinallyRan, Caught: Boolean;
  Detail: string;
  Rec: PExceptionRecord;
begin
  RecorderReset(0);
  RecorderRaise(1);
  FinallyRan := False;
  Caught := False;
  Detail := 'nothing was raised';
  try
    try
      Send('abc');
    finally
      FinallyRan := True;
    end;
  except
    on E: EExternalException do
    begin
      Caught := True;
      Rec := E.ExceptionRecord;
      Detail := Format('code $%.8x, flags %d, %d parameter(s)',
                       [Rec^.ExceptionCode, Rec^.ExceptionFlags, Rec^.NumberParameters]);
      if Rec^.NumberParameters >= 1 then
        Detail := Detail + Format(', the first $%x', [PtrUInt(Rec^.ExceptionInformation[0])]);
      Caught := (Rec^.ExceptionCode = FailureCode) and (Rec^.ExceptionFlags = 0) and
                (Rec^.NumberParameters = 1) and (Rec^.ExceptionInformation[0] = FailureParameter);
    end;
    on E: Exception do
      Detail := E.ClassName + ': ' + E.Message;
  end;
  Check(Caught, 'com_send raising: the host''s except gets the same code, flags and parameter', Detail);
  Check(FinallyRan, 'com_send raising: the host''s finally runs', 'it did not');
  Check(RecorderCalls() = 1, 'com_send raising: com_send was called once', IntToStr(RecorderCalls()));
  RecorderRaise(0);
  Check(CallChecked(Send, 'next', 'after the failure') = 0, 'after the failure the next call works', '');
  Check(RecorderCalls() = 2, 'after the failure com_send is called again', IntToStr(RecorderCalls()));
end;

{$ifdef CPUI386}
{ Out of memory: every free range of the address space reserved, then a call whose line needs
  a mebibyte of it. }
procedure CheckOutOfMemory(Send: TComSend_Str);
const
  MaxRanges = 65536;
var
  Ranges: array of Pointer;
  Count, I: LongInt;
  Size: PtrUInt;
  Range: Pointer;
  Text: AnsiString;
  Code: DWORD;
  Detail: string;
begin
  Text := StringOfChar('o', 1024 * 1024);
  SetLength(Ranges, MaxRanges);
  RecorderReset(0);
  Code := 0;
  Detail := 'the call returned';
  Count := 0;
  Size := PtrUInt(1) shl 30;
  while Size >= 64 * 1024 do
  begin
    Range := VirtualAlloc(nil, Size, MEM_RESERVE, PAGE_NOACCESS);
    while (Range <> nil) and (Count < MaxRanges) do
    begin
      Ranges[Count] := Range;
      Inc(Count);
      Range := VirtualAlloc(nil, Size, MEM_RESERVE, PAGE_NOACCESS);
    end;
    Size := Size div 2;
  end;
  try
    Send(PAnsiChar(Text));
  except
    on E: EExternalException do
    begin
      Code := E.ExceptionRecord^.ExceptionCode;
      Detail := Format('code $%.8x', [Code]);
    end;
    on E: Exception do
      Detail := E.ClassName + ': ' + E.Message;
  end;
  for I := 0 to Count - 1 do
    VirtualFree(Ranges[I], 0, MEM_RELEASE);
  Check(Code = StatusNoMemory, 'out of memory: the host sees code $C0000017', Detail);
  Check(RecorderCalls() = 0, 'out of memory: com_send is not called', IntToStr(RecorderCalls()));
end;
{$endif}

procedure RunChecks(Send: TComSend_Str);
var
  High_: AnsiString;
  B: Integer;
begin
  LoadRecorder;
  CheckFraming(Send, 'abc', 'abc', False);
  CheckFraming(Send, 'nil', '', True);
  High_ := '';
  for B := $80 to $FF do
    High_ := High_ + AnsiChar(B);
  CheckFraming(Send, 'bytes $80..$FF', High_, False);
  CheckFraming(Send, 'a 4 KiB text', StringOfChar('q', 4096), False);
  CheckResults(Send);
  CheckComSendRaising(Send);
{$ifdef CPUI386}
  CheckOutOfMemory(Send);
{$endif}
end;

end.
