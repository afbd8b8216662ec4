{ A Pascal host that imports ComSend_Str when it starts, through the Halvedo unit. }
program load_time_host;

{$mode objfpc}{$H+}

uses Halvedo, HostChecks;

begin
  RunChecks(@ComSend_Str);
  WriteLn('load-time host: ', Failures, ' check(s) failed');
  Halt(Failures);
end.
