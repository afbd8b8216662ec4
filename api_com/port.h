// What the reference api_com needs of the platform: its settings, a port opened with the line
// settings, a write that finishes or gives up, standard output, the locks, and why a step failed
// in the system's own words. One implementation per platform; how each one asks its port for the
// line settings is in port_posix.h and port_windows.h, where tests can call it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace api_com {

// A descriptor (POSIX) or a HANDLE (Windows).
using Handle = std::intptr_t;
inline constexpr Handle kNoHandle = -1;

inline constexpr std::size_t kMaxPortName = 1024;

enum class Setting { unset, read, too_long };

// The setting `name` as the process's environment holds it now (a host may change it at run
// time), without the spaces and tabs around its value, into `value`, which holds `size` bytes;
// empty when unset. Too long only when what is left once those are gone does not fit.
Setting read_setting(const char *name, char *value, std::size_t size);

// `length` bytes of `text` without the spaces and tabs around them into `value` (`size`
// bytes): what both platforms' read_setting do once they have the whole value.
inline Setting trim(const char *text, std::size_t length, char *value, std::size_t size) {
  auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (length > 0 && is_space(text[length - 1])) --length;
  while (length > 0 && is_space(*text)) ++text, --length;
  if (length >= size) {
    value[0] = '\0';
    return Setting::too_long;
  }
  for (std::size_t i = 0; i < length; ++i) value[i] = text[i];
  value[length] = '\0';
  return Setting::read;
}

// The system's own text for `system_error` (strerror_r; FormatMessageA in the ANSI code page),
// without a line end or a closing full stop, into `text` (`size` bytes, NUL-terminated).
void describe(unsigned long system_error, char *text, std::size_t size);

// The standard rates both platforms' builds accept; any other is refused on both.
inline constexpr unsigned long kBaudRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                                               38400, 57600, 115200, 230400, 460800, 921600};

// Everything a port is opened with besides its name. A port open with other line settings is
// opened afresh.
enum class Flow { none, xonxoff, rtscts };
enum class Parity { none, even, odd };

struct LineSettings {
  unsigned long baud = 0;
  unsigned long write_timeout_ms = 0;
  // The frame: 5 to 8 data bits, parity, 1 or 2 stop bits.
  unsigned data_bits = 8;
  Parity parity = Parity::none;
  unsigned stop_bits = 1;
  Flow flow = Flow::none;
  bool drain = false;  // each call returns once its bytes have left the port
};

// What the wire is made of: the rate, the frame and the flow control, which a port read back
// must have kept.
inline bool same_wire(const LineSettings &a, const LineSettings &b) {
  return a.baud == b.baud && a.data_bits == b.data_bits && a.parity == b.parity &&
         a.stop_bits == b.stop_bits && a.flow == b.flow;
}

inline bool same_line(const LineSettings &a, const LineSettings &b) {
  return same_wire(a, b) && a.write_timeout_ms == b.write_timeout_ms && a.drain == b.drain;
}

// Why a step on a port failed: the step, and the system's error there (errno, GetLastError; 0
// where the system gave none, as for a time-out or a tty held in exclusive mode). `wire`: the
// settings took, but read back the port had another wire (Step::readback). `note`: what the port
// code knows beyond the system's words ("another program has it open"), or null.
enum class Step { open, serial_port, lock, settings, readback, write, drain, no_output };
struct Failure {
  Failure(Step failed_step = Step::open, unsigned long error = 0, const char *known = nullptr)
      : step(failed_step), system_error(error), note(known) {}
  Step step;
  unsigned long system_error;
  const char *note;
  LineSettings wire;
};

// What is open, the one record of it: the handle, the name and line it was opened with, and what
// it is, asked once at the open rather than at every line.
struct Port {
  Handle handle = kNoHandle;
  char name[kMaxPortName] = "";  // empty: standard output
  LineSettings line;
  bool file = false;            // a regular file, which can be removed or replaced under it
  bool raises_sigpipe = false;  // a pipe or FIFO, whose reader may go
  bool serial = false;          // a tty or COM port
  bool exclusive = false;       // in the tty's exclusive mode, which its close ends
  bool pseudo = false;          // a pseudo-terminal, whose flush drops nothing unread
  // A COM port's write time-out as COMMTIMEOUTS have it now (each WriteFile has what is left
  // since the last progress), and the microseconds a character takes on its line.
  unsigned long timeout_ms = 0;
  unsigned long long char_us = 0;
  Handle claim = kNoHandle;  // on Windows, the named event that keeps the library's other users out
  Handle device_claim = kNoHandle;  // on Windows, the same for the device the handle opened

  bool is_open() const { return handle != kNoHandle; }
};

// Opens the port `name` raw with `line` into `port`, which is closed, for this process alone,
// without waiting for the device; the open and its record are one step for a fork. Returns 0, or
// the error (API_COM_ERROR_OPEN, _IN_USE or _SETTINGS) with `failure` saying why. The settings
// are read back once they are set: a port that did not keep the wire `line` asks for is
// API_COM_ERROR_SETTINGS, with what it kept in `failure`.
int open_port(Port &port, const char *name, const LineSettings &line, Failure &failure);
// Closes `port`, if open, and ends the exclusive mode the open set.
void close_port(Port &port);
// Standard output, untranslated, into `port`; never closed. 0, or API_COM_ERROR_OPEN for a
// process that has none (a Windows GUI program started without handles).
int open_standard_output(Port &port, const LineSettings &line, Failure &failure);

// On POSIX a child made by fork lets its copy of `port` go at the fork: the copy shares the
// parent's lock, which would refuse the parent its port opened afresh for as long as the child
// lives. Nothing on Windows. Called once, for the process's one port.
void close_at_fork(Port &port);

// Whether the port's name still names its open file: a file removed or replaced under it would
// take lines that nobody sees (a device that goes fails its write instead).
bool still_named(const Port &port);

// `unplugged`: the write failed before the port took any byte of it, as a port whose device was
// unplugged fails (EIO, ENXIO, a hang-up; on Windows the errors USB serial drivers give).
enum class Outcome { done, failed, unplugged, timed_out };

// How long a port may take nothing: `ms` from each progress, and `first_ms` (at most `ms`)
// for the first one, which a line sent again after a reconnect has only what is left of the
// time-out for. Once a byte has moved, each progress has the whole `ms` again.
struct Timeout {
  unsigned long ms;
  unsigned long first_ms;
};

// Writes all `count` bytes, going on after short writes, however slowly the port takes them,
// and gives up when no byte has left the port for the time-out (taken by a write, or gone
// from the port's queue); part of the line may be on the wire then. A SIGPIPE that the write
// raises on a pipe is kept from the host. `failure` says why when it failed.
Outcome write_all(Port &port, const char *bytes, std::size_t count, Timeout timeout,
                  Failure &failure);

// Waits until what was written to `port` has left it (the driver's output queue is empty),
// giving up when the queue makes no progress for the time-out. `failure` says why when it
// failed.
Outcome drain(Port &port, Timeout timeout, Failure &failure);

// Milliseconds from a fixed point in the past, never going back.
unsigned long long now_ms();

// Drops what the driver still holds to send: after a time-out, what a held port kept would
// otherwise go out when the device takes again, ahead of the next line. False where nothing
// queued was dropped: a port with no driver's queue (a FIFO, a file), and a pseudo-terminal,
// whose flush only tells the device of it (what it has not read stays for it to read).
bool discard_output(Port &port);

// The lock that keeps lines from concurrent callers whole, held for a whole call; and the
// reason's, held only to copy it. While a call holds the line lock its POSIX thread is not
// cancelled (open, close and poll are cancellation points, and a call ended there would leave
// the locks held): lock_line gives what unlock_line puts back.
int lock_line();
void unlock_line(int cancel_state);
void lock_reason();
void unlock_reason();

}  // namespace api_com
