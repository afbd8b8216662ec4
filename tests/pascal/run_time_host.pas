{ A Pascal host that loads Halvedo.dll at run time and finds ComSend_Str by name and by
  ordinal 1. Run as "run_time_host --alone" in a folder without api_com.dll, it expects
  LoadLibrary to fail with error 126 (a module it needs was not found). }
program run_time_host;

{$mode objfpc}{$H+}

uses Windows, SysUtils, Halvedo, HostChecks;

var
  Library_: HMODULE;
  ByName, ByOrdinal: TComSend_Str;
  Error: DWORD;

begin
  Library_ := LoadLibrary('Halvedo.dll');
  Error := GetLastError;
  if ParamStr(1) = '--alone' then
  begin
    Check(Library_ = 0, 'without api_com.dll LoadLibrary fails', 'it loaded');
    Check(Error = ERROR_MOD_NOT_FOUND, 'without api_com.dll the error is 126', 'error ' + IntToStr(Error));
    Halt(Failures);
  end;
  if Library_ = 0 then
  begin
    WriteLn('FAIL LoadLibrary(''Halvedo.dll''): error ', Error);
    Halt(100);
  end;
  Pointer(ByName) := GetProcAddress(Library_, 'ComSend_Str');
  Pointer(ByOrdinal) := GetProcAddress(Library_, PAnsiChar(PtrUInt(1)));
  Check(Pointer(ByName) <> nil, 'ComSend_Str found by name', 'not found');
  Check(Pointer(ByOrdinal) = Pointer(ByName), 'ordinal 1 is ComSend_Str', 'another entry');
  if Pointer(ByName) <> nil then
    RunChecks(ByName);
  WriteLn('run-time host: ', Failures, ' check(s) failed');
  Halt(Failures);
end.
