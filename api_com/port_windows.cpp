// Windows ports: a COM device set with a DCB (binary, its frame and flow control), written with
// WriteFile under a write time-out. Standard output is written with WriteFile too, so no CRT
// text mode translates it. Settings are read from the process's environment as it is now
// (the CRT's getenv reads a copy made at start-up, blind to SetEnvironmentVariable).
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "api_com_reference.h"
#include "port.h"
#include "port_windows.h"

namespace api_com {

namespace {

// The address of an imported function is read from the import table at run time, so a table of
// them would be filled by a constructor at load, in writable memory. These are this library's
// own functions, whose addresses the linker knows: the table is constant, in .rdata.
HANDLE WINAPI create_file(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE model) {
  return ::CreateFileA(name, access, share, security, disposition, flags, model);
}
DWORD WINAPI file_attributes(LPCSTR name) { return ::GetFileAttributesA(name); }
BOOL WINAPI close_handle(HANDLE handle) { return ::CloseHandle(handle); }
BOOL WINAPI get_comm_state(HANDLE port, LPDCB dcb) { return ::GetCommState(port, dcb); }
BOOL WINAPI set_comm_state(HANDLE port, LPDCB dcb) { return ::SetCommState(port, dcb); }
BOOL WINAPI comm_properties(HANDLE port, LPCOMMPROP properties) {
  return ::GetCommProperties(port, properties);
}
BOOL WINAPI set_comm_timeouts(HANDLE port, LPCOMMTIMEOUTS timeouts) {
  return ::SetCommTimeouts(port, timeouts);
}
BOOL WINAPI write_file(HANDLE file, LPCVOID bytes, DWORD count, LPDWORD written,
                       LPOVERLAPPED overlapped) {
  return ::WriteFile(file, bytes, count, written, overlapped);
}
BOOL WINAPI clear_comm_error(HANDLE port, LPDWORD errors, LPCOMSTAT status) {
  return ::ClearCommError(port, errors, status);
}
BOOL WINAPI flush_file_buffers(HANDLE file) { return ::FlushFileBuffers(file); }
BOOL WINAPI purge_comm(HANDLE port, DWORD flags) { return ::PurgeComm(port, flags); }
ULONGLONG WINAPI tick_count() { return ::GetTickCount64(); }
VOID WINAPI sleep(DWORD ms) { ::Sleep(ms); }
HANDLE WINAPI standard_handle(DWORD which) { return ::GetStdHandle(which); }
DWORD WINAPI final_path(HANDLE file, LPSTR path, DWORD size, DWORD flags) {
  return ::GetFinalPathNameByHandleA(file, path, size, flags);
}

constexpr SystemCalls kSystemCalls{
    create_file,
    file_attributes,
    close_handle,
    get_comm_state,
    set_comm_state,
    comm_properties,
    set_comm_timeouts,
    write_file,
    clear_comm_error,
    flush_file_buffers,
    purge_comm,
    tick_count,
    sleep,
    standard_handle,
    final_path,
};

}  // namespace

SystemCalls real_system_calls() { return kSystemCalls; }
#ifndef API_COM_SEAM
const
#endif
    SystemCalls system_calls = kSystemCalls;

namespace {

SRWLOCK line_lock = SRWLOCK_INIT;
SRWLOCK reason_lock = SRWLOCK_INIT;

// Wine does not enforce share mode 0 on a COM port, on a real driver either. A named event for
// the port, which lives while a handle to it is open (a process's end closes its handles),
// keeps this library's other users out, as flock does on Linux.

// The named event `object`, or nullptr when another has it.
HANDLE claim(const char *object) {
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, object);
  if (event != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(event);
    return nullptr;
  }
  return event != nullptr ? event : INVALID_HANDLE_VALUE;  // no claim to be had: not in use
}

// The claim on the port `name` (COM5, com5:, \\.\COM5 alike), or nullptr when another has it.
HANDLE claim_port(const char *name) {
  if (std::strncmp(name, "\\\\.\\", 4) == 0) name += 4;
  char object[MAX_PATH + 32] = "api_com port ";
  std::size_t at = std::strlen(object);
  for (; *name != '\0' && !(*name == ':' && name[1] == '\0') && at + 1 < sizeof object; ++name)
    object[at++] = static_cast<char>(*name >= 'a' && *name <= 'z' ? *name - 'a' + 'A' : *name);
  object[at] = '\0';
  return claim(object);
}

// Under Wine two COM ports can name one tty (one its /dev/ttyUSB0, another the adapter's
// /dev/serial/by-id/ link): the claim on the device `handle` opened, by its path with the links
// followed (a name may not have a backslash). serial.sys gives a port's handle no path; there
// share mode 0 keeps others out.
HANDLE claim_device(HANDLE handle) {
  char path[MAX_PATH];
  const DWORD length =
      system_calls.GetFinalPathNameByHandleA(handle, path, sizeof path, FILE_NAME_NORMALIZED);
  if (length == 0 || length >= sizeof path) return INVALID_HANDLE_VALUE;
  char object[MAX_PATH] = "api_com device ";
  std::size_t at = std::strlen(object);
  if (at + length >= sizeof object) return INVALID_HANDLE_VALUE;
  for (DWORD i = 0; i < length; ++i) object[at++] = path[i] == '\\' ? '/' : path[i];
  object[at] = '\0';
  return claim(object);
}

void release(HANDLE claimed) {
  if (claimed != nullptr && claimed != INVALID_HANDLE_VALUE) CloseHandle(claimed);
}

COMMTIMEOUTS write_timeouts(unsigned long timeout_ms) {
  // One WriteFile that took nothing in this time has timed out.
  COMMTIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutConstant = timeout_ms;
  return timeouts;
}

// 0, or the error: a name that opened but has no DCB to give (the null device; under Wine a
// COM port mapped to a file that is no tty, or to a path with nothing there) is no serial port,
// API_COM_ERROR_OPEN; a port that refuses the line, or does not keep it (read back),
// API_COM_ERROR_SETTINGS. `failure` says why.
int set_line(HANDLE port, const LineSettings &line, Failure &failure) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!system_calls.GetCommState(port, &dcb)) {
    failure = {Step::serial_port, GetLastError()};
    return API_COM_ERROR_OPEN;
  }
  set_dcb(line, dcb);
  COMMPROP properties{};
  set_flow_limits(
      system_calls.GetCommProperties(port, &properties) ? properties.dwCurrentRxQueue : 0, dcb);
  COMMTIMEOUTS timeouts = timeouts_for(line);
  // Read back after a refusal too: what the port kept says more (Wine refuses the same
  // request again where the first was taken in part).
  const bool set =
      system_calls.SetCommState(port, &dcb) && system_calls.SetCommTimeouts(port, &timeouts);
  const DWORD refused = set ? ERROR_SUCCESS : GetLastError();
  DCB now{};
  now.DCBlength = sizeof now;
  if (!system_calls.GetCommState(port, &now)) {
    failure = {Step::settings, set ? GetLastError() : refused};
    return API_COM_ERROR_SETTINGS;
  }
  failure = {Step::readback, 0};
  failure.wire = wire_of(now);
  if (!same_wire(failure.wire, line)) return API_COM_ERROR_SETTINGS;
  if (set) return 0;
  failure = {Step::settings, refused};
  return API_COM_ERROR_SETTINGS;
}

// What a USB serial driver (usbser.sys and others) or the system answers for a device that
// went: nothing of the line was taken, and the port's name may open the device again. Wine
// answers ERROR_NOT_READY for the tty behind a COM port that hung up (EIO).
bool is_unplugged(DWORD error) {
  switch (error) {
    case ERROR_NOT_READY:
    case ERROR_BAD_COMMAND:
    case ERROR_ACCESS_DENIED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED: return true;
    default: return false;
  }
}

}  // namespace

bool device_path(const char *name, char *path, std::size_t size) {
  const char *prefix = std::strncmp(name, "\\\\.\\", 4) == 0 ? "" : "\\\\.\\";
  std::size_t length = std::strlen(name);
  if (length > 0 && name[length - 1] == ':') --length;  // COM3: is COM3
  const std::size_t prefix_length = std::strlen(prefix);
  if (prefix_length + length >= size) return false;
  std::memcpy(path, prefix, prefix_length);
  std::memcpy(path + prefix_length, name, length);
  path[prefix_length + length] = '\0';
  return true;
}

void set_dcb(const LineSettings &line, DCB &dcb) {
  dcb.BaudRate = line.baud;
  dcb.ByteSize = static_cast<BYTE>(line.data_bits);
  dcb.Parity = line.parity == Parity::even  ? EVENPARITY
               : line.parity == Parity::odd ? ODDPARITY
                                            : NOPARITY;
  // A UART sends 1.5 stop bits for "two" with 5 data bits, and the DCB must say so.
  dcb.StopBits = line.stop_bits == 1 ? ONESTOPBIT : line.data_bits == 5 ? ONE5STOPBITS : TWOSTOPBITS;
  dcb.fBinary = TRUE;
  dcb.fParity = line.parity != Parity::none;
  dcb.fOutxCtsFlow = line.flow == Flow::rtscts;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = line.flow == Flow::xonxoff;
  dcb.fInX = line.flow == Flow::xonxoff;
  // The port's own XOFF (sent when its input fills) does not stop what it sends.
  dcb.fTXContinueOnXoff = TRUE;
  // Set whatever the flow: SetCommState refuses a DCB whose two characters are the same.
  dcb.XonChar = 0x11;
  dcb.XoffChar = 0x13;
  dcb.fNull = FALSE;
  dcb.fAbortOnError = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = line.flow == Flow::rtscts ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
}

void set_flow_limits(DWORD input_queue, DCB &dcb) {
  const DWORD queue = input_queue != 0 ? input_queue : kDefaultInputQueue;
  dcb.XonLim = static_cast<WORD>(queue / 4 > 0xffff ? 0xffff : queue / 4);
  dcb.XoffLim = dcb.XonLim;
}

LineSettings wire_of(const DCB &dcb) {
  LineSettings wire;
  wire.baud = dcb.BaudRate;
  wire.data_bits = dcb.ByteSize;
  wire.parity = dcb.Parity == EVENPARITY  ? Parity::even
                : dcb.Parity == ODDPARITY ? Parity::odd
                                          : Parity::none;
  wire.stop_bits = dcb.StopBits == ONESTOPBIT ? 1 : 2;  // 1.5 is what "two" is with 5 data bits
  wire.flow = dcb.fOutxCtsFlow ? Flow::rtscts : dcb.fOutX ? Flow::xonxoff : Flow::none;
  return wire;
}

COMMTIMEOUTS timeouts_for(const LineSettings &line) {
  return write_timeouts(line.write_timeout_ms);
}

// The environment as it is now: the C run time's getenv reads a copy made at start-up.
Setting read_setting(const char *name, char *value, std::size_t size) {
  value[0] = '\0';
  SetLastError(ERROR_SUCCESS);
  DWORD length = GetEnvironmentVariableA(name, value, static_cast<DWORD>(size));
  if (length == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? Setting::unset : Setting::read;
  if (length < size) return trim(value, length, value, size);
  // Longer than `size` with the spaces around it: read whole, then judged without them. Asked
  // again while it grows under another thread's SetEnvironmentVariable.
  const HANDLE heap = GetProcessHeap();
  while (length >= size) {
    char *whole = static_cast<char *>(HeapAlloc(heap, 0, length));
    if (whole == nullptr) break;
    const DWORD needed = GetEnvironmentVariableA(name, whole, length);
    if (needed == 0) {
      HeapFree(heap, 0, whole);
      return Setting::unset;
    }
    if (needed < length) {
      const Setting setting = trim(whole, needed, value, size);
      HeapFree(heap, 0, whole);
      return setting;
    }
    HeapFree(heap, 0, whole);
    length = needed;
  }
  value[0] = '\0';
  return Setting::too_long;
}

void describe(unsigned long system_error, char *text, std::size_t size) {
  char own[512];
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(system_error), 0, own, sizeof own, nullptr);
  std::size_t end = length;
  while (end > 0 && (own[end - 1] == '\r' || own[end - 1] == '\n' || own[end - 1] == ' ' ||
                     own[end - 1] == '.'))
    --end;
  if (end == 0) {
    end = static_cast<std::size_t>(std::snprintf(own, sizeof own, "error %lu", system_error));
  }
  trim(own, end, text, size);
}

int open_port(Port &port, const char *name, const LineSettings &line, Failure &failure) {
  char path[MAX_PATH + 8];
  if (!device_path(name, path, sizeof path)) {
    failure = {Step::open, ERROR_FILENAME_EXCED_RANGE};
    return API_COM_ERROR_OPEN;
  }
  const HANDLE claimed = claim_port(name);
  if (claimed == nullptr) {
    failure = {Step::lock, 0};
    return API_COM_ERROR_IN_USE;
  }
  // Share mode 0: the port is this process's alone while it is open.
  const HANDLE handle = system_calls.CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                                 OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD why = GetLastError();
    const DWORD attributes = system_calls.GetFileAttributesA(path);
    // A folder, or a file (read-only, or one this user may not write), is no port in use. A
    // file's name has a folder in it; a COM port's has none, whatever its driver answers
    // GetFileAttributes.
    const bool file = attributes != INVALID_FILE_ATTRIBUTES &&
                      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 &&
                      std::strpbrk(path + 4, "\\/") != nullptr;
    const bool folder =
        attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // A COM port another program has open is refused with access denied; so, under Wine, is
    // one whose tty this user may not open. Wine refuses a tty another program holds in
    // exclusive mode with ERROR_LOCK_VIOLATION.
    const char *note = nullptr;
    if (why == ERROR_ACCESS_DENIED && !file && !folder)
      note = "another program may have it open, or this user may not open it";
    else if ((why == ERROR_SHARING_VIOLATION || why == ERROR_LOCK_VIOLATION) && !folder)
      note = "another program has it open";
    failure = {Step::open, why, note};
    release(claimed);
    return note != nullptr ? API_COM_ERROR_IN_USE : API_COM_ERROR_OPEN;
  }
  const HANDLE device = claim_device(handle);
  if (device == nullptr) {
    system_calls.CloseHandle(handle);
    release(claimed);
    failure = {Step::lock, 0};
    return API_COM_ERROR_IN_USE;
  }
  if (const int refused = set_line(handle, line, failure)) {
    system_calls.CloseHandle(handle);
    release(device);
    release(claimed);
    return refused;
  }
  port.handle = reinterpret_cast<Handle>(handle);
  port.claim = claimed != INVALID_HANDLE_VALUE ? reinterpret_cast<Handle>(claimed) : kNoHandle;
  port.device_claim = device != INVALID_HANDLE_VALUE ? reinterpret_cast<Handle>(device) : kNoHandle;
  std::strcpy(port.name, name);
  port.line = line;
  port.serial = true;
  port.timeout_ms = line.write_timeout_ms;
  // A start bit, the data bits, a parity bit where there is one, the stop bits.
  const unsigned bits = 1 + line.data_bits + (line.parity != Parity::none ? 1 : 0) + line.stop_bits;
  port.char_us = line.baud != 0 ? 1000000ull * bits / line.baud : 0;
  return 0;
}

void close_port(Port &port) {
  if (!port.is_open()) return;
  system_calls.CloseHandle(reinterpret_cast<HANDLE>(port.handle));
  port.handle = kNoHandle;
  if (port.claim != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(port.claim));
  port.claim = kNoHandle;
  if (port.device_claim != kNoHandle) CloseHandle(reinterpret_cast<HANDLE>(port.device_claim));
  port.device_claim = kNoHandle;
}

// A GUI program started without handles has none: GetStdHandle gives null.
int open_standard_output(Port &port, const LineSettings &line, Failure &failure) {
  const HANDLE output = system_calls.GetStdHandle(STD_OUTPUT_HANDLE);
  if (output == nullptr || output == INVALID_HANDLE_VALUE) {
    failure = {Step::no_output, 0};
    return API_COM_ERROR_OPEN;
  }
  port.handle = reinterpret_cast<Handle>(output);
  port.line = line;
  return 0;
}

// No fork on Windows.
void close_at_fork(Port &) {}

// Opened with share mode 0, a port (or file) cannot be removed or replaced while it is open.
bool still_named(const Port &) { return true; }

unsigned long long now_ms() { return system_calls.GetTickCount64(); }

// Each WriteFile is given what is left of the time-out since the last progress (COMMTIMEOUTS,
// set anew when it differs): a slow port goes on writing as long as each takes some, and one
// that took nothing in what was left has timed out. A WriteFile that took part ran out its
// time-out; its bytes may have gone at once (Wine writes what the tty takes, then waits), so
// their progress is put at the earliest the last of them can have left at the line's rate,
// not at the write's end, or a port that took part and then stood still is kept two time-outs.
Outcome write_all(Port &port, const char *bytes, std::size_t count, Timeout timeout,
                  Failure &failure) {
  const HANDLE handle = reinterpret_cast<HANDLE>(port.handle);
  const std::size_t line_size = count;
  ULONGLONG last_progress = system_calls.GetTickCount64();
  unsigned long window_ms = timeout.first_ms;
  while (count > 0) {
    const ULONGLONG start = system_calls.GetTickCount64();
    const ULONGLONG since = start - last_progress;
    if (since >= window_ms) return Outcome::timed_out;
    const auto left_ms = static_cast<unsigned long>(window_ms - since);
    if (port.serial && left_ms != port.timeout_ms) {
      COMMTIMEOUTS timeouts = write_timeouts(left_ms);
      if (!system_calls.SetCommTimeouts(handle, &timeouts)) {
        const DWORD why = GetLastError();
        failure = {Step::write, why};
        // A device that went refuses its time-outs as it refuses WriteFile.
        return count == line_size && is_unplugged(why) ? Outcome::unplugged : Outcome::failed;
      }
      port.timeout_ms = left_ms;
    }
    const DWORD chunk = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    DWORD written = 0;
    const BOOL done = system_calls.WriteFile(handle, bytes, chunk, &written, nullptr);
    const DWORD why = done ? ERROR_SUCCESS : GetLastError();
    if (written > chunk) written = chunk;
    bytes += written;
    count -= written;
    if (written > 0) {
      const ULONGLONG end = system_calls.GetTickCount64();
      const ULONGLONG air_ms = written * port.char_us / 1000;
      last_progress = written == chunk || start + air_ms >= end ? end : start + air_ms;
      window_ms = timeout.ms;
    }
    if (!done) {
      failure = {Step::write, why};
      // serial.sys ends a timed-out write with TRUE and fewer bytes, the USB CDC driver
      // (usbser.sys) with FALSE and ERROR_SEM_TIMEOUT.
      if (why == ERROR_SEM_TIMEOUT) return Outcome::timed_out;
      // Under Wine a standard output closed before the start is a handle that fails each write.
      if (!port.serial && why == ERROR_INVALID_HANDLE && count == line_size)
        failure = {Step::no_output, why};
      return count == line_size && is_unplugged(why) ? Outcome::unplugged : Outcome::failed;
    }
    if (written == 0) return Outcome::timed_out;  // the port took nothing in what was left
  }
  return Outcome::done;
}

// FlushFileBuffers would wait with no bound (a device that stays in XOFF holds it for ever):
// the driver's output queue is watched instead, given up when none of it has left for the
// time-out; then FlushFileBuffers waits only for what the hardware holds.
Outcome drain(Port &port, Timeout timeout, Failure &failure) {
  const HANDLE handle = reinterpret_cast<HANDLE>(port.handle);
  COMSTAT status{};
  DWORD errors = 0;
  if (!system_calls.ClearCommError(handle, &errors, &status)) {
    failure = {Step::drain, GetLastError()};
    return Outcome::failed;
  }
  DWORD left = status.cbOutQue;
  ULONGLONG last_progress = system_calls.GetTickCount64();
  unsigned long timeout_ms = timeout.first_ms;
  while (left > 0) {
    system_calls.Sleep(5);
    if (!system_calls.ClearCommError(handle, &errors, &status)) {
      failure = {Step::drain, GetLastError()};
      return Outcome::failed;
    }
    if (status.cbOutQue < left) {
      last_progress = system_calls.GetTickCount64();
      timeout_ms = timeout.ms;
    } else if (system_calls.GetTickCount64() - last_progress >= timeout_ms) {
      return Outcome::timed_out;
    }
    left = status.cbOutQue;
  }
  if (system_calls.FlushFileBuffers(handle)) return Outcome::done;
  failure = {Step::drain, GetLastError()};
  return Outcome::failed;
}

bool discard_output(Port &port) {
  return system_calls.PurgeComm(reinterpret_cast<HANDLE>(port.handle),
                                PURGE_TXABORT | PURGE_TXCLEAR) != FALSE;
}

int lock_line() {
  AcquireSRWLockExclusive(&line_lock);
  return 0;
}
void unlock_line(int) { ReleaseSRWLockExclusive(&line_lock); }
void lock_reason() { AcquireSRWLockExclusive(&reason_lock); }
void unlock_reason() { ReleaseSRWLockExclusive(&reason_lock); }

}  // namespace api_com
