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

constexpr std::size_t kMaxPortName = 1024;
constexpr unsigned long kDefaultBaud = 9600;
constexpr unsigned long kDefaultWriteTimeoutMs = 10000;
constexpr unsigned long kMaxWriteTimeoutMs = 24ul * 60 * 60 * 1000;

bool is_baud_rate(unsigned long baud) {
  for (unsigned long rate : api_com::kBaudRates)
    if (rate == baud) return true;
  return false;
}

// The reason of the last failure, for api_com_last_error: one for the process, guarded by
// lock_port, and empty after a success. Not thread_local: MinGW's emulated thread-local slots
// are allocated and their destructors registered, which an unload would leave behind.
constexpr std::size_t kMaxReason = kMaxPortName + 512;
char last_reason[kMaxReason];

// The port as a reason names it.
const char *port_name(const char *port) { return port[0] != '\0' ? port : "standard output"; }

// "cannot open /dev/ttyUSB0: Permission denied": the step, the port, the system's own text
// for its error where it gave one, and what the port code knows besides.
void keep_failure(const api_com::Failure &failure, const char *port) {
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
    case api_com::Step::kept: before = "", after = " did not keep the line settings"; break;
    case api_com::Step::write: before = "cannot write to "; break;
    case api_com::Step::drain: before = "cannot drain "; break;
  }
  // A port in use says no more: its words ("Device or resource busy") add nothing.
  char system_text[512] = "";
  if (failure.system_error != 0 && failure.step != api_com::Step::lock)
    api_com::describe(failure.system_error, system_text, sizeof system_text);
  std::snprintf(last_reason, sizeof last_reason, "%s%s%s%s%s%s%s%s", before, port_name(port),
                after, system_text[0] != '\0' ? ": " : "", system_text,
                failure.note != nullptr ? " (" : "", failure.note != nullptr ? failure.note : "",
                failure.note != nullptr ? ")" : "");
}

// A setting that is no value the library takes: named as it is read, without the spaces around
// it.
bool refuse(const char *name, const char *value, api_com::Setting setting) {
  if (setting == api_com::Setting::too_long)
    std::snprintf(last_reason, sizeof last_reason, "%s is longer than any value the library takes",
                  name);
  else
    std::snprintf(last_reason, sizeof last_reason, "%s=%s is not a value the library takes", name,
                  value);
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
bool read_number(const char *name, unsigned long fallback, Number &number) {
  number.value = fallback;
  const api_com::Setting setting = api_com::read_setting(name, number.text, sizeof number.text);
  const char *const text = number.text;
  if (setting == api_com::Setting::too_long) return refuse(name, text, setting);
  if (setting == api_com::Setting::unset || text[0] == '\0') return true;
  char *end = nullptr;
  if (text[0] >= '0' && text[0] <= '9') number.value = std::strtoul(text, &end, 10);
  return (end != nullptr && *end == '\0') || refuse(name, text, setting);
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
bool read_flow(api_com::Flow &flow) {
  constexpr const char *kName = "API_COM_FLOW";
  char text[32];
  flow = api_com::Flow::none;
  const api_com::Setting setting = api_com::read_setting(kName, text, sizeof text);
  if (setting == api_com::Setting::too_long) return refuse(kName, text, setting);
  if (text[0] == '\0' || is_word(text, "none")) return true;
  if (is_word(text, "xonxoff")) flow = api_com::Flow::xonxoff;
  else if (is_word(text, "rtscts")) flow = api_com::Flow::rtscts;
  else return refuse(kName, text, setting);
  return true;
}

// API_COM_FRAME as devices' manuals write it: data bits, parity, stop bits, "8N1" (the
// default), "7E1", "8O2".
bool read_frame(api_com::LineSettings &line) {
  constexpr const char *kName = "API_COM_FRAME";
  char text[32];
  const api_com::Setting setting = api_com::read_setting(kName, text, sizeof text);
  if (setting == api_com::Setting::too_long) return refuse(kName, text, setting);
  if (text[0] == '\0') return true;
  if (std::strlen(text) != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2'))
    return refuse(kName, text, setting);
  switch (upper(text[1])) {
    case 'N': line.parity = api_com::Parity::none; break;
    case 'E': line.parity = api_com::Parity::even; break;
    case 'O': line.parity = api_com::Parity::odd; break;
    default: return refuse(kName, text, setting);
  }
  line.data_bits = static_cast<unsigned>(text[0] - '0');
  line.stop_bits = static_cast<unsigned>(text[2] - '0');
  return true;
}

// API_COM_DRAIN: 1, or 0 (the default).
bool read_drain(bool &drain) {
  constexpr const char *kName = "API_COM_DRAIN";
  char text[32];
  drain = false;
  const api_com::Setting setting = api_com::read_setting(kName, text, sizeof text);
  if (setting == api_com::Setting::too_long) return refuse(kName, text, setting);
  if (text[0] == '\0' || std::strcmp(text, "0") == 0) return true;
  drain = std::strcmp(text, "1") == 0;
  return drain || refuse(kName, text, setting);
}

struct Settings {
  char port[kMaxPortName];  // empty: standard output (each call fills it, so not cleared first)
  api_com::LineSettings line;
};

// Returns 0, or the error the settings themselves are, its reason kept.
int read_settings(Settings &settings) {
  // Longer than any port name: there is no such port.
  if (api_com::read_setting("API_COM_PORT", settings.port, sizeof settings.port) ==
      api_com::Setting::too_long) {
    std::snprintf(last_reason, sizeof last_reason,
                  "API_COM_PORT is longer than any port name (at most %u bytes)",
                  static_cast<unsigned>(kMaxPortName - 1));
    return API_COM_ERROR_OPEN;
  }
  api_com::LineSettings &line = settings.line;
  Number baud{}, timeout{};
  if (!read_number("API_COM_BAUD", kDefaultBaud, baud)) return API_COM_ERROR_SETTINGS;
  if (!is_baud_rate(baud.value)) {
    std::snprintf(last_reason, sizeof last_reason,
                  "API_COM_BAUD=%s is not a rate the library takes", baud.text);
    return API_COM_ERROR_SETTINGS;
  }
  line.baud = baud.value;
  if (!read_number("API_COM_WRITE_TIMEOUT", kDefaultWriteTimeoutMs, timeout))
    return API_COM_ERROR_SETTINGS;
  if (timeout.value == 0 || timeout.value > kMaxWriteTimeoutMs) {
    std::snprintf(last_reason, sizeof last_reason,
                  "API_COM_WRITE_TIMEOUT=%s is not 1 to %lu milliseconds", timeout.text,
                  kMaxWriteTimeoutMs);
    return API_COM_ERROR_SETTINGS;
  }
  line.write_timeout_ms = timeout.value;
  if (!read_frame(line) || !read_flow(line.flow) || !read_drain(line.drain))
    return API_COM_ERROR_SETTINGS;
  return 0;
}

struct OpenPort {
  api_com::Port port = api_com::kNoPort;
  Settings settings;            // what it was opened with
  unsigned long opened_by = 0;  // the process: a child made by fork inherits a copy
  api_com::PortKind kind;

  // Only by the process that opened it: a child's lines through its parent's port would break
  // the parent's. And only while its name still names it.
  bool is_open_with(const Settings &wanted) const {
    return port != api_com::kNoPort && opened_by == api_com::process_id() &&
           std::strcmp(settings.port, wanted.port) == 0 &&
           api_com::same_line(settings.line, wanted.line) &&
           (!kind.file || api_com::still_named(port, wanted.port));
  }
  void close() {
    if (port != api_com::kNoPort) api_com::close_port(port, opened_by != api_com::process_id());
    port = api_com::kNoPort;
  }
  // The library is unloaded (or the process ends): the port goes with it, or each load would
  // leave one open (and on Windows, opened for this process alone, refuse the next load its
  // port). No lock is taken: no call is running then, and at the process's end a thread that
  // held it may be gone.
  ~OpenPort() { close(); }
};

OpenPort current_port;  // guarded by lock_port

class PortLock {
 public:
  PortLock() { api_com::lock_port(); }
  ~PortLock() { api_com::unlock_port(); }
  PortLock(const PortLock &) = delete;
  PortLock &operator=(const PortLock &) = delete;
};

// The call's result, its reason kept when it failed. `discarded`: at a time-out the driver's
// queue was dropped, and with it, unless each line was drained, the tails of earlier lines
// whose calls returned success.
std::int32_t result_of(api_com::Written written, std::int32_t count, const Settings &settings,
                       const api_com::Failure &failure, bool discarded = false) {
  switch (written) {
    case api_com::Written::all: return count;
    case api_com::Written::timed_out: {
      std::snprintf(last_reason, sizeof last_reason,
                    "%s took no byte for %lu ms (API_COM_WRITE_TIMEOUT)%s",
                    port_name(settings.port), settings.line.write_timeout_ms,
                    discarded && !settings.line.drain
                        ? "; what the port still held of earlier lines was discarded too "
                          "(API_COM_DRAIN=1 makes each line's success mean it left)"
                        : "");
      return API_COM_ERROR_TIMEOUT;
    }
    case api_com::Written::failed:
    case api_com::Written::gone: break;
  }
  keep_failure(failure, settings.port);
  return API_COM_ERROR_WRITE;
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
    length += wire.baud == 0
                  ? std::snprintf(text + length, size - length, " at a rate the library does not set")
                  : std::snprintf(text + length, size - length, " at %lu baud", wire.baud);
  if (wire.flow != other.flow && length >= 0 && static_cast<std::size_t>(length) < size)
    length += std::snprintf(text + length, size - length, " with flow control %s", flow);
  return length;
}

// "/dev/ttyUSB0 did not keep the line settings: asked for 7E1, the port kept 8N1".
void keep_what_was_kept(const Settings &settings, const api_com::LineSettings &kept) {
  char asked[96], had[96];
  print_wire(asked, sizeof asked, settings.line, kept);
  print_wire(had, sizeof had, kept, settings.line);
  std::snprintf(last_reason, sizeof last_reason,
                "%s did not keep the line settings: asked for %s, the port kept %s",
                port_name(settings.port), asked, had);
}

// What a write met before the port was opened again, `went`, added to the reason kept.
void add_what_the_write_met(const char *went) {
  const std::size_t length = std::strlen(last_reason);
  std::snprintf(last_reason + length, sizeof last_reason - length,
                " (opened again after a write to it failed: %s)", went);
}

// Opens the port of `settings` as the current one; 0, or the error, its reason kept.
int open_current(const Settings &settings, api_com::Failure &failure) {
  int error = 0;
  current_port.port = api_com::open_port(settings.port, settings.line, error, failure);
  if (current_port.port == api_com::kNoPort) {
    if (failure.step == api_com::Step::kept) keep_what_was_kept(settings, failure.kept);
    else keep_failure(failure, settings.port);
    return error;
  }
  current_port.settings = settings;
  current_port.opened_by = api_com::process_id();
  current_port.kind = api_com::kind_of(current_port.port);
  return 0;
}

// The line to the current port, drained if asked, its first progress within `first_ms`;
// `failure` says why it failed.
api_com::Written write_line(const char *buf, std::size_t size, unsigned long timeout_ms,
                            unsigned long first_ms, bool drain, api_com::Failure &failure) {
  api_com::Written written = api_com::write_all(current_port.port, buf, size,
                                                {timeout_ms, first_ms},
                                                current_port.kind.raises_sigpipe, failure);
  // Bytes the port took are progress: the drain has the whole time-out from there.
  if (written == api_com::Written::all && drain)
    written = api_com::drain(current_port.port, {timeout_ms, size > 0 ? timeout_ms : first_ms},
                             failure);
  return written;
}

std::int32_t send_locked(const char *buf, std::int32_t count) {
  Settings settings;
  if (const int error = read_settings(settings)) return error;
  const auto size = static_cast<std::size_t>(count);
  const api_com::LineSettings &line = settings.line;
  api_com::Failure failure;
  if (settings.port[0] == '\0') {
    current_port.close();  // not kept from others while it is not used
    const api_com::Port output = api_com::standard_output();
    return result_of(api_com::write_all(output, buf, size,
                                        {line.write_timeout_ms, line.write_timeout_ms},
                                        api_com::kind_of(output).raises_sigpipe, failure),
                     count, settings, failure);
  }

  const bool was_open = current_port.is_open_with(settings);
  if (!was_open) {
    current_port.close();
    if (const int error = open_current(settings, failure)) return error;
  }
  const unsigned long long start = api_com::now_ms();
  api_com::Written written =
      write_line(buf, size, line.write_timeout_ms, line.write_timeout_ms, line.drain, failure);
  char went[512] = "";  // what the write met before the port was opened again
  const bool opened_again = written == api_com::Written::gone && was_open;
  if (opened_again) {
    // A device unplugged while the port was idle and plugged back: the open port is the old
    // device's, the name opens the new one. Once, and within what is left of the time-out;
    // nothing of the line was taken, so it is sent whole. Its first progress must come within
    // what is left; once bytes move, each progress has the whole time-out again.
    api_com::describe(failure.system_error, went, sizeof went);
    current_port.close();
    if (const int error = open_current(settings, failure)) {
      add_what_the_write_met(went);
      return error;
    }
    const unsigned long long spent = api_com::now_ms() - start;
    const unsigned long left = spent < line.write_timeout_ms
                                   ? line.write_timeout_ms - static_cast<unsigned long>(spent)
                                   : 1;
    written = write_line(buf, size, line.write_timeout_ms, left, line.drain, failure);
  }
  // Earlier lines can have left a tail in the driver's queue only on a port they were sent on.
  const bool discarded = written == api_com::Written::timed_out &&
                         api_com::discard_output(current_port.port) && was_open &&
                         !opened_again;
  if (written != api_com::Written::all) current_port.close();  // the next call opens it afresh
  const std::int32_t result = result_of(written, count, settings, failure, discarded);
  if (result < 0 && went[0] != '\0')
    add_what_the_write_met(went);
  return result;
}

}  // namespace

extern "C" API_COM_API std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  const PortLock lock;  // one line at a time: lines never interleave on the port
  last_reason[0] = '\0';
  if (count < 0 || (buf == nullptr && count > 0)) {
    std::snprintf(last_reason, sizeof last_reason,
                  count < 0 ? "the count is %ld, less than 0"
                            : "the buffer is null with a count of %ld",
                  static_cast<long>(count));
    return API_COM_ERROR_ARGUMENT;
  }
  return send_locked(buf, count);
}

extern "C" API_COM_API std::int32_t API_COM_CALL api_com_last_error(char *text, std::int32_t size) {
  if (size < 0 || (text == nullptr && size > 0)) return API_COM_ERROR_ARGUMENT;
  const PortLock lock;
  const std::size_t length = std::strlen(last_reason);
  if (size > 0) {
    const auto room = static_cast<std::size_t>(size) - 1;
    const std::size_t copied = length < room ? length : room;
    std::memcpy(text, last_reason, copied);
    text[copied] = '\0';
  }
  return static_cast<std::int32_t>(length);
}
