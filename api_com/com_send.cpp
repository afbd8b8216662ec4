// The reference communications library: each com_send writes its bytes to the port named by
// API_COM_PORT, or to standard output. The port stays open between calls and is reopened when
// the settings change or a write fails or times out; it is closed when the library is
// unloaded. Plain C++ with no run-time state of its own (no exceptions, no strings), so that
// loading and unloading it leaves nothing behind.
#define API_COM_BUILDING
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api_com.h"
#include "api_com_reference.h"
#include "port.h"

namespace {

using api_com::kMaxPortName;
constexpr unsigned long kDefaultBaud = 9600;
constexpr unsigned long kDefaultWriteTimeoutMs = 10000;
constexpr unsigned long kMaxWriteTimeoutMs = 24ul * 60 * 60 * 1000;

bool is_baud_rate(unsigned long baud) {
  for (unsigned long rate : api_com::kBaudRates)
    if (rate == baud) return true;
  return false;
}

struct Settings {
  char port[kMaxPortName];  // empty: standard output (each call fills it, so not cleared first)
  api_com::LineSettings line;
};

// What failed in a call, kept as the call goes and put into words once at its end.
enum class Fault {
  none,
  count,          // less than 0
  buffer,         // null with a count
  too_long,       // a setting longer than any value
  value,          // a setting that is no value the library takes
  port_too_long,  // API_COM_PORT
  rate,           // API_COM_BAUD
  timeout,        // API_COM_WRITE_TIMEOUT out of range
  port,           // a step on the port: `failure`
  timed_out,
};

struct Call {
  std::int32_t count = 0;
  Settings settings;
  Fault fault = Fault::none;
  const char *setting = "";  // the setting refused, and its text as read
  char text[32] = "";
  api_com::Failure failure;
  bool discarded = false;     // at a time-out the driver's queue was dropped
  bool reopened = false;      // the port was opened again after a write to it failed...
  unsigned long reopen_error = 0;  // ...with this system error
};

// The reason of the last call to finish, for api_com_last_error: one for the process, empty
// after a success, and guarded by a lock of its own that no write holds. Not thread_local:
// MinGW's emulated thread-local slots are allocated and their destructors registered, which an
// unload would leave behind. Room for a port name whose every byte is written as \xHH.
constexpr std::size_t kMaxLegiblePort = (kMaxPortName - 1) * 4 + 1;
constexpr std::size_t kMaxReason = kMaxLegiblePort + 512;
char last_reason[kMaxReason];

class LineLock {
 public:
  LineLock() : cancel_state_(api_com::lock_line()) {}
  ~LineLock() { api_com::unlock_line(cancel_state_); }
  LineLock(const LineLock &) = delete;
  LineLock &operator=(const LineLock &) = delete;

 private:
  int cancel_state_;
};

class ReasonLock {
 public:
  ReasonLock() { api_com::lock_reason(); }
  ~ReasonLock() { api_com::unlock_reason(); }
  ReasonLock(const ReasonLock &) = delete;
  ReasonLock &operator=(const ReasonLock &) = delete;
};

// The port as a reason names it.
const char *port_name(const char *port) { return port[0] != '\0' ? port : "standard output"; }

// `text` into `out` (`size` bytes) as a reason shows it: each control character (the CR that a
// file edited on Windows leaves at a value's end, a terminal's escape) as \r, \n, \t or \xHH,
// so that the reason shows what the setting holds and a terminal that prints it does not act on
// it. Every other byte, UTF-8 too, as it is.
void legible(const char *text, char *out, std::size_t size) {
  std::size_t length = 0;
  for (; *text != '\0'; ++text) {
    const auto c = static_cast<unsigned char>(*text);
    char shown[5] = {static_cast<char>(c), '\0'};
    if (c == '\r' || c == '\n' || c == '\t')
      std::snprintf(shown, sizeof shown, "\\%c", c == '\r' ? 'r' : c == '\n' ? 'n' : 't');
    else if (c < 0x20 || c == 0x7f)
      std::snprintf(shown, sizeof shown, "\\x%02x", c);
    const std::size_t more = std::strlen(shown);
    if (length + more >= size) break;
    std::memcpy(out + length, shown, more);
    length += more;
  }
  out[length] = '\0';
}

// A setting that is no value the library takes: named as it is read, without the spaces around
// it.
bool refuse(Call &call, const char *name, const char *text, api_com::Setting setting) {
  call.fault = setting == api_com::Setting::too_long ? Fault::too_long : Fault::value;
  call.setting = name;
  std::snprintf(call.text, sizeof call.text, "%s", text);
  return false;
}

// A number setting as read: its value, and its text (empty when unset) to name it by. A value
// the library does not take is named by the text: strtoul saturates where unsigned long is 32
// bits (Windows), so 99999999999 would be named 4294967295.
struct Number {
  unsigned long value;
  char text[16];
};

// A decimal number, or `fallback` when the setting is unset or empty.
bool read_number(Call &call, const char *name, unsigned long fallback, Number &number) {
  number.value = fallback;
  const api_com::Setting setting = api_com::read_setting(name, number.text, sizeof number.text);
  const char *const text = number.text;
  if (setting == api_com::Setting::too_long) return refuse(call, name, text, setting);
  if (setting == api_com::Setting::unset || text[0] == '\0') return true;
  char *end = nullptr;
  if (text[0] >= '0' && text[0] <= '9') number.value = std::strtoul(text, &end, 10);
  return (end != nullptr && *end == '\0') || refuse(call, name, text, setting);
}

// Upper case of an ASCII letter, whatever the locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `text` is `word`, ignoring case.
bool is_word(const char *text, const char *word) {
  for (; *text != '\0' && *word != '\0'; ++text, ++word)
    if (upper(*text) != upper(*word)) return false;
  return *text == *word;
}

// API_COM_FLOW: none (the default), xonxoff or rtscts.
bool read_flow(Call &call, api_com::Flow &flow) {
  constexpr const char *kName = "API_COM_FLOW";
  char text[32];
  flow = api_com::Flow::none;
  const api_com::Setting setting = api_com::read_setting(kName, text, sizeof text);
  if (setting == api_com::Setting::too_long) return refuse(call, kName, text, setting);
  if (text[0] == '\0' || is_word(text, "none")) return true;
  if (is_word(text, "xonxoff")) flow = api_com::Flow::xonxoff;
  else if (is_word(text, "rtscts")) flow = api_com::Flow::rtscts;
  else return refuse(call, kName, text, setting);
  return true;
}

// API_COM_FRAME as devices' manuals write it: data bits, parity, stop bits, "8N1" (the
// default), "7E1", "8O2".
bool read_frame(Call &call, api_com::LineSettings &line) {
  constexpr const char *kName = "API_COM_FRAME";
  char text[32];
  const api_com::Setting setting = api_com::read_setting(kName, text, sizeof text);
  if (setting == api_com::Setting::too_long) return refuse(call, kName, text, setting);
  if (text[0] == '\0') return true;
  if (std::strlen(text) != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2'))
    return refuse(call, kName, text, setting);
  switch (upper(text[1])) {
    case 'N': line.parity = api_com::Parity::none; break;
    case 'E': line.parity = api_com::Parity::even; break;
    case 'O': line.parity = api_com::Parity::odd; break;
    default: return refuse(call, kName, text, setting);
  }
  line.data_bits = static_cast<unsigned>(text[0] - '0');
  line.stop_bits = static_cast<unsigned>(text[2] - '0');
  return true;
}

// API_COM_DRAIN: 1, or 0 (the default).
bool read_drain(Call &call, bool &drain) {
  constexpr const char *kName = "API_COM_DRAIN";
  char text[32];
  drain = false;
  const api_com::Setting setting = api_com::read_setting(kName, text, sizeof text);
  if (setting == api_com::Setting::too_long) return refuse(call, kName, text, setting);
  if (text[0] == '\0' || std::strcmp(text, "0") == 0) return true;
  drain = std::strcmp(text, "1") == 0;
  return drain || refuse(call, kName, text, setting);
}

// Returns 0, or the error the settings themselves are.
int read_settings(Call &call) {
  Settings &settings = call.settings;
  // Longer than any port name: there is no such port.
  if (api_com::read_setting("API_COM_PORT", settings.port, sizeof settings.port) ==
      api_com::Setting::too_long) {
    call.fault = Fault::port_too_long;
    return API_COM_ERROR_OPEN;
  }
  api_com::LineSettings &line = settings.line;
  Number baud{}, timeout{};
  if (!read_number(call, "API_COM_BAUD", kDefaultBaud, baud)) return API_COM_ERROR_SETTINGS;
  if (!is_baud_rate(baud.value)) {
    call.fault = Fault::rate;
    std::snprintf(call.text, sizeof call.text, "%s", baud.text);
    return API_COM_ERROR_SETTINGS;
  }
  line.baud = baud.value;
  if (!read_number(call, "API_COM_WRITE_TIMEOUT", kDefaultWriteTimeoutMs, timeout))
    return API_COM_ERROR_SETTINGS;
  if (timeout.value == 0 || timeout.value > kMaxWriteTimeoutMs) {
    call.fault = Fault::timeout;
    std::snprintf(call.text, sizeof call.text, "%s", timeout.text);
    return API_COM_ERROR_SETTINGS;
  }
  line.write_timeout_ms = timeout.value;
  if (!read_frame(call, line) || !read_flow(call, line.flow) || !read_drain(call, line.drain))
    return API_COM_ERROR_SETTINGS;
  return 0;
}

// The process's port. The library is unloaded (or the process ends): the port goes with it,
// or each load would leave one open (and on Windows, opened for this process alone, refuse the
// next load its port). The line lock is not taken then: no call is running, and at the
// process's end a thread that held it may be gone.
struct CurrentPort : api_com::Port {
  CurrentPort() { api_com::close_at_fork(*this); }
  ~CurrentPort() { api_com::close_port(*this); }
};
CurrentPort current_port;  // guarded by the line lock

// Only while its name still names it.
bool is_open_with(const api_com::Port &port, const Settings &wanted) {
  return port.is_open() && std::strcmp(port.name, wanted.port) == 0 &&
         api_com::same_line(port.line, wanted.line) && (!port.file || api_com::still_named(port));
}

// "7E1", with " at 9600 baud" and " with flow control none" where `other` differs there. A
// rate read back as 0 is one the port has and the library never sets (B0, BOTHER, ...).
int print_wire(char *text, std::size_t size, const api_com::LineSettings &wire,
               const api_com::LineSettings &other) {
  const char parity = wire.parity == api_com::Parity::even  ? 'E'
                      : wire.parity == api_com::Parity::odd ? 'O'
                                                            : 'N';
  const char *flow = wire.flow == api_com::Flow::xonxoff  ? "xonxoff"
                     : wire.flow == api_com::Flow::rtscts ? "rtscts"
                                                          : "none";
  int length = std::snprintf(text, size, "%u%c%u", wire.data_bits, parity, wire.stop_bits);
  if (wire.baud != other.baud && length >= 0 && static_cast<std::size_t>(length) < size)
    length +=
        wire.baud == 0
            ? std::snprintf(text + length, size - length, " at a rate the library does not set")
            : std::snprintf(text + length, size - length, " at %lu baud", wire.baud);
  if (wire.flow != other.flow && length >= 0 && static_cast<std::size_t>(length) < size)
    length += std::snprintf(text + length, size - length, " with flow control %s", flow);
  return length;
}

// A step on the port: "cannot open /dev/ttyUSB0: Permission denied", the step, the port, the
// system's own text for its error where it gave one, and what the port code knows besides;
// "/dev/ttyUSB0 did not keep the line settings: asked for 7E1, the port kept 8N1".
int port_reason(char *text, std::size_t size, const api_com::Failure &failure,
                const Settings &settings, const char *port) {
  if (failure.step == api_com::Step::readback) {
    char asked[96], had[96];
    print_wire(asked, sizeof asked, settings.line, failure.wire);
    print_wire(had, sizeof had, failure.wire, settings.line);
    return std::snprintf(text, size,
                         "%s did not keep the line settings: asked for %s, the port kept %s", port,
                         asked, had);
  }
  if (failure.step == api_com::Step::no_output)
    return std::snprintf(text, size, "there is no standard output: set API_COM_PORT to the port");
  const char *before = "cannot open ";
  const char *after = "";
  switch (failure.step) {
    case api_com::Step::open: break;
    // Wine opens a COM port mapped to a path with nothing there (its device unplugged) and
    // fails GetCommState as for a name that is no serial port.
    case api_com::Step::serial_port:
      before = "", after = " is no serial port, or its device is gone";
      break;
    case api_com::Step::lock: before = "", after = " is in use by another program"; break;
    case api_com::Step::settings: before = "", after = " refuses the line settings"; break;
    case api_com::Step::write: before = "cannot write to "; break;
    case api_com::Step::drain: before = "cannot drain "; break;
    case api_com::Step::readback:
    case api_com::Step::no_output: break;
  }
  // A port in use says no more: its words ("Device or resource busy") add nothing.
  char system_text[512] = "";
  if (failure.system_error != 0 && failure.step != api_com::Step::lock)
    api_com::describe(failure.system_error, system_text, sizeof system_text);
  const char *const note = failure.note;
  return std::snprintf(text, size, "%s%s%s%s%s%s%s%s", before, port, after,
                       system_text[0] != '\0' ? ": " : "", system_text, note != nullptr ? " (" : "",
                       note != nullptr ? note : "", note != nullptr ? ")" : "");
}

// The call's failure in words, into `text` (`size` bytes); empty for none.
void reason_of(char *text, std::size_t size, const Call &call) {
  const Settings &settings = call.settings;
  char port[kMaxLegiblePort], value[sizeof call.text * 4];
  legible(port_name(settings.port), port, sizeof port);
  legible(call.text, value, sizeof value);
  int length = 0;
  switch (call.fault) {
    case Fault::none: text[0] = '\0'; return;
    case Fault::count:
      length =
          std::snprintf(text, size, "the count is %ld, less than 0", static_cast<long>(call.count));
      break;
    case Fault::buffer:
      length = std::snprintf(text, size, "the buffer is null with a count of %ld",
                             static_cast<long>(call.count));
      break;
    case Fault::too_long:
      length =
          std::snprintf(text, size, "%s is longer than any value the library takes", call.setting);
      break;
    case Fault::value:
      length = std::snprintf(text, size, "%s=%s is not a value the library takes", call.setting,
                             value);
      break;
    case Fault::port_too_long:
      length =
          std::snprintf(text, size, "API_COM_PORT is longer than any port name (at most %u bytes)",
                        static_cast<unsigned>(kMaxPortName - 1));
      break;
    case Fault::rate:
      length =
          std::snprintf(text, size, "API_COM_BAUD=%s is not a rate the library takes", value);
      break;
    case Fault::timeout:
      length = std::snprintf(text, size, "API_COM_WRITE_TIMEOUT=%s is not 1 to %lu milliseconds",
                             value, kMaxWriteTimeoutMs);
      break;
    case Fault::port: length = port_reason(text, size, call.failure, settings, port); break;
    // What the library can see of a port is what it took, not what left it: with the driver's
    // queue dropped, unless each line was drained, went the tails of earlier lines whose calls
    // returned success.
    case Fault::timed_out:
      length = std::snprintf(text, size, "%s took no byte for %lu ms (API_COM_WRITE_TIMEOUT)%s",
                             port, settings.line.write_timeout_ms,
                             call.discarded && !settings.line.drain
                                 ? "; what the port still held of earlier lines was discarded "
                                   "too (API_COM_DRAIN=1 makes each line's success mean it left)"
                                 : "");
      break;
  }
  if (call.reopened && length >= 0 && static_cast<std::size_t>(length) < size) {
    char met[512] = "";
    api_com::describe(call.reopen_error, met, sizeof met);
    std::snprintf(text + length, size - length, " (opened again after a write to it failed: %s)",
                  met);
  }
}

// The failure `written` is, with `failure` saying why, as the call's result.
std::int32_t record_failure(Call &call, api_com::Outcome written, const api_com::Failure &failure) {
  call.failure = failure;
  if (written == api_com::Outcome::timed_out) {
    call.fault = Fault::timed_out;
    return API_COM_ERROR_TIMEOUT;
  }
  call.fault = Fault::port;
  return failure.step == api_com::Step::no_output ? API_COM_ERROR_OPEN : API_COM_ERROR_WRITE;
}

// Opens the port of the call's settings as the current one; 0, or the error.
int open_current(Call &call) {
  const int error = api_com::open_port(current_port, call.settings.port, call.settings.line,
                                       call.failure);
  if (error != 0) call.fault = Fault::port;
  return error;
}

// The line to `port`, drained if asked, its first progress within `first_ms`; `failure` says
// why it failed.
api_com::Outcome write_line(api_com::Port &port, const char *buf, std::size_t size,
                            unsigned long first_ms, api_com::Failure &failure) {
  const api_com::LineSettings &line = port.line;
  api_com::Outcome written =
      api_com::write_all(port, buf, size, {line.write_timeout_ms, first_ms}, failure);
  // Bytes the port took are progress: the drain has the whole time-out from there.
  if (written == api_com::Outcome::done && line.drain)
    written = api_com::drain(
        port, {line.write_timeout_ms, size > 0 ? line.write_timeout_ms : first_ms}, failure);
  return written;
}

std::int32_t send(const char *buf, std::int32_t count, Call &call) {
  if (count < 0 || (buf == nullptr && count > 0)) {
    call.fault = count < 0 ? Fault::count : Fault::buffer;
    return API_COM_ERROR_ARGUMENT;
  }
  if (const int error = read_settings(call)) return error;
  const Settings &settings = call.settings;
  const auto size = static_cast<std::size_t>(count);
  const unsigned long timeout_ms = settings.line.write_timeout_ms;
  api_com::Failure failure;
  if (settings.port[0] == '\0') {
    api_com::close_port(current_port);  // not kept from others while it is not used
    api_com::Port output;
    if (const int error = api_com::open_standard_output(output, settings.line, call.failure)) {
      call.fault = Fault::port;
      return error;
    }
    output.line.drain = false;  // standard output is not drained
    const api_com::Outcome written = write_line(output, buf, size, timeout_ms, failure);
    return written == api_com::Outcome::done ? count : record_failure(call, written, failure);
  }

  const bool was_open = is_open_with(current_port, settings);
  if (!was_open) {
    api_com::close_port(current_port);
    if (const int error = open_current(call)) return error;
  }
  const unsigned long long start = api_com::now_ms();
  api_com::Outcome written = write_line(current_port, buf, size, timeout_ms, failure);
  if (written == api_com::Outcome::unplugged && was_open) {
    // A device unplugged while the port was idle and plugged back: the open port is the old
    // device's, the name opens the new one. Once, and within what is left of the time-out;
    // nothing of the line was taken, so it is sent whole. Its first progress must come within
    // what is left; once bytes move, each progress has the whole time-out again.
    call.reopened = true;
    call.reopen_error = failure.system_error;
    api_com::close_port(current_port);
    if (const int error = open_current(call)) return error;
    const unsigned long long spent = api_com::now_ms() - start;
    const unsigned long left =
        spent < timeout_ms ? timeout_ms - static_cast<unsigned long>(spent) : 1;
    written = write_line(current_port, buf, size, left, failure);
  }
  if (written == api_com::Outcome::done) return count;
  // Earlier lines can have left a tail in the driver's queue only on a port they were sent on.
  call.discarded = written == api_com::Outcome::timed_out &&
                   api_com::discard_output(current_port) && was_open && !call.reopened;
  api_com::close_port(current_port);  // the next call opens it afresh
  return record_failure(call, written, failure);
}

}  // namespace

extern "C" API_COM_API std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  const LineLock lock;  // one line at a time: lines never interleave on the port
  Call call;
  call.count = count;
  const std::int32_t result = send(buf, count, call);
  char reason[kMaxReason];
  reason_of(reason, sizeof reason, call);
  const ReasonLock reason_lock;
  std::memcpy(last_reason, reason, std::strlen(reason) + 1);
  return result;
}

extern "C" API_COM_API std::int32_t API_COM_CALL api_com_last_error(char *text, std::int32_t size) {
  if (size < 0 || (text == nullptr && size > 0)) return API_COM_ERROR_ARGUMENT;
  // Copied out under the lock and into the host's text after it: a text that faults (and a
  // host that goes on from its handler) leaves no lock held.
  char reason[kMaxReason];
  {
    const ReasonLock lock;
    std::memcpy(reason, last_reason, sizeof reason);
  }
  const std::size_t length = std::strlen(reason);
  if (size > 0) {
    const auto room = static_cast<std::size_t>(size) - 1;
    const std::size_t copied = length < room ? length : room;
    std::memcpy(text, reason, copied);
    text[copied] = '\0';
  }
  return static_cast<std::int32_t>(length);
}
