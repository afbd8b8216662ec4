// How a Windows COM port is named and asked for the line settings: platform code without a
// port, so tests can see every DCB field and the path of any name. And the system calls the
// port code makes, in one table a test can fill with answers Wine's ports never give.
#pragma once

#include <windows.h>

#include <cstddef>

#include "port.h"

namespace api_com {

// The device path of the port `name` into `path` (`size` bytes): in the device namespace,
// which reaches COM10 and above too, and without the colon of the spelling `COM3:`. False
// when it does not fit.
bool device_path(const char *name, char *path, std::size_t size);

// Sets `dcb` (the port's own, as GetCommState gave it) to `line`: binary, its frame (8N1 by
// default) and flow control, XON 0x11 and XOFF 0x13.
void set_dcb(const LineSettings &line, DCB &dcb);

// The wire that `dcb` (as GetCommState gives it back) makes: the rate, the frame and the flow
// control.
LineSettings wire_of(const DCB &dcb);

// The input queue's size when the driver does not say.
inline constexpr DWORD kDefaultInputQueue = 4096;

// XonLim and XoffLim for an input queue of `input_queue` bytes (0: the driver did not say): a
// quarter of it, so the port sends XOFF with room to spare and XON once it has room again.
void set_flow_limits(DWORD input_queue, DCB &dcb);

// Each WriteFile gives up after the write time-out.
COMMTIMEOUTS timeouts_for(const LineSettings &line);

// Every system call the port code makes of a port, its clock and sleep, and standard output's
// handle, each answering as the system does (SetLastError and a failure). The real ones unless
// a test has put its own in; never exported.
struct SystemCalls {
  HANDLE(WINAPI *CreateFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  DWORD(WINAPI *GetFileAttributesA)(LPCSTR);
  BOOL(WINAPI *CloseHandle)(HANDLE);
  BOOL(WINAPI *GetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI *SetCommState)(HANDLE, LPDCB);
  BOOL(WINAPI *GetCommProperties)(HANDLE, LPCOMMPROP);
  BOOL(WINAPI *SetCommTimeouts)(HANDLE, LPCOMMTIMEOUTS);
  BOOL(WINAPI *WriteFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI *ClearCommError)(HANDLE, LPDWORD, LPCOMSTAT);
  BOOL(WINAPI *FlushFileBuffers)(HANDLE);
  BOOL(WINAPI *PurgeComm)(HANDLE, DWORD);
  ULONGLONG(WINAPI *GetTickCount64)();
  VOID(WINAPI *Sleep)(DWORD);
  HANDLE(WINAPI *GetStdHandle)(DWORD);
  DWORD(WINAPI *GetFinalPathNameByHandleA)(HANDLE, LPSTR, DWORD, DWORD);
};
// The test build's table (API_COM_SEAM) is a test's to fill; the shipped library's is const.
#ifdef API_COM_SEAM
extern SystemCalls system_calls;
#else
extern const SystemCalls system_calls;
#endif
SystemCalls real_system_calls();

}  // namespace api_com
