// Windows ports: a COM device set with a DCB (binary, 8N1, no flow control), written with
// WriteFile. Standard output is written with WriteFile too, so no CRT text mode translates it.
#include <windows.h>

#include "api_com.h"
#include "port.h"

namespace api_com {
namespace {

SRWLOCK port_lock = SRWLOCK_INIT;

bool set_line(HANDLE port, unsigned long baud) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) return false;
  dcb.BaudRate = baud;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  if (!SetCommState(port, &dcb)) return false;
  COMMTIMEOUTS timeouts{};  // a write may wait for the device, but not for ever
  timeouts.WriteTotalTimeoutConstant = 10000;
  timeouts.WriteTotalTimeoutMultiplier = 2;
  return SetCommTimeouts(port, &timeouts) != 0;
}

}  // namespace

Port open_port(const std::string &name, unsigned long baud, int &error) {
  // The device namespace reaches COM10 and above too.
  const std::string path = name.rfind("\\\\.\\", 0) == 0 ? name : "\\\\.\\" + name;
  HANDLE port = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    error = API_COM_ERROR_OPEN;
    return kNoPort;
  }
  if (!set_line(port, baud)) {
    CloseHandle(port);
    error = API_COM_ERROR_SETTINGS;
    return kNoPort;
  }
  return reinterpret_cast<Port>(port);
}

void close_port(Port port) { CloseHandle(reinterpret_cast<HANDLE>(port)); }

Port standard_output() { return reinterpret_cast<Port>(GetStdHandle(STD_OUTPUT_HANDLE)); }

bool write_all(Port port, const char *bytes, std::size_t count) {
  while (count > 0) {
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    if (!WriteFile(reinterpret_cast<HANDLE>(port), bytes, chunk, &written, nullptr) || written == 0)
      return false;  // failed, or timed out with nothing taken
    bytes += written;
    count -= written;
  }
  return true;
}

bool is_baud_rate(unsigned long baud) { return baud >= 110 && baud <= 921600; }

void lock_port() { AcquireSRWLockExclusive(&port_lock); }
void unlock_port() { ReleaseSRWLockExclusive(&port_lock); }

}  // namespace api_com
