// The reference communications library: each com_send writes its bytes to the port named by
// API_COM_PORT, or to standard output. The port stays open between calls and is reopened when
// the settings change or a write fails or times out; it is closed when the library is
// unloaded. Plain C++ with no run-time state of its own (no exceptions, no strings), so that
// loading and unloading it leaves nothing behind.
#define API_COM_BUILDING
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

// The standard rates both platforms' builds accept; any other is refused on both.
constexpr unsigned long kBaudRates[] = {300,   600,   1200,   2400,   4800,   9600,  19200,
                                        38400, 57600, 115200, 230400, 460800, 921600};

bool is_baud_rate(unsigned long baud) {
  for (unsigned long rate : kBaudRates)
    if (rate == baud) return true;
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

// The setting `name` without the spaces around its value (a batch file's `set NAME=value `
// keeps the one before the line's end).
api_com::Setting read_trimmed(const api_com::Environment &environment, const char *name,
                              char *value, std::size_t size) {
  const api_com::Setting setting = environment.read(name, value, size);
  if (setting != api_com::Setting::read) return setting;
  std::size_t end = std::strlen(value);
  while (end > 0 && is_space(value[end - 1])) --end;
  std::size_t start = 0;
  while (start < end && is_space(value[start])) ++start;
  std::memmove(value, value + start, end - start);
  value[end - start] = '\0';
  return setting;
}

// A decimal number, or `fallback` when the setting is unset or empty.
bool read_number(const api_com::Environment &environment, const char *name,
                 unsigned long fallback, unsigned long &number) {
  char text[16];
  number = fallback;
  const api_com::Setting setting = read_trimmed(environment, name, text, sizeof text);
  if (setting == api_com::Setting::too_long) return false;
  if (setting == api_com::Setting::unset || text[0] == '\0') return true;
  if (text[0] < '0' || text[0] > '9') return false;
  char *end = nullptr;
  number = std::strtoul(text, &end, 10);
  return *end == '\0';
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
bool read_flow(const api_com::Environment &environment, api_com::Flow &flow) {
  char text[32];
  flow = api_com::Flow::none;
  if (read_trimmed(environment, "API_COM_FLOW", text, sizeof text) == api_com::Setting::too_long)
    return false;
  if (text[0] == '\0' || is_word(text, "none")) return true;
  if (is_word(text, "xonxoff")) flow = api_com::Flow::xonxoff;
  else if (is_word(text, "rtscts")) flow = api_com::Flow::rtscts;
  else return false;
  return true;
}

// API_COM_FRAME as devices' manuals write it: data bits, parity, stop bits, "8N1" (the
// default), "7E1", "8O2".
bool read_frame(const api_com::Environment &environment, api_com::LineSettings &line) {
  char text[32];
  if (read_trimmed(environment, "API_COM_FRAME", text, sizeof text) == api_com::Setting::too_long)
    return false;
  if (text[0] == '\0') return true;
  if (std::strlen(text) != 3 || text[0] < '5' || text[0] > '8' || (text[2] != '1' && text[2] != '2'))
    return false;
  switch (upper(text[1])) {
    case 'N': line.parity = api_com::Parity::none; break;
    case 'E': line.parity = api_com::Parity::even; break;
    case 'O': line.parity = api_com::Parity::odd; break;
    default: return false;
  }
  line.data_bits = static_cast<unsigned>(text[0] - '0');
  line.stop_bits = static_cast<unsigned>(text[2] - '0');
  return true;
}

// API_COM_DRAIN: 1, or 0 (the default).
bool read_drain(const api_com::Environment &environment, bool &drain) {
  char text[32];
  drain = false;
  if (read_trimmed(environment, "API_COM_DRAIN", text, sizeof text) == api_com::Setting::too_long)
    return false;
  if (text[0] == '\0' || std::strcmp(text, "0") == 0) return true;
  drain = std::strcmp(text, "1") == 0;
  return drain;
}

struct Settings {
  char port[kMaxPortName];  // empty: standard output (each call fills it, so not cleared first)
  api_com::LineSettings line;
};

// Returns 0, or the error the settings themselves are.
int read_settings(Settings &settings) {
  const api_com::Environment environment;
  // Longer than any port name: there is no such port.
  if (read_trimmed(environment, "API_COM_PORT", settings.port, sizeof settings.port) ==
      api_com::Setting::too_long)
    return API_COM_ERROR_OPEN;
  api_com::LineSettings &line = settings.line;
  if (!read_number(environment, "API_COM_BAUD", kDefaultBaud, line.baud) || !is_baud_rate(line.baud))
    return API_COM_ERROR_SETTINGS;
  if (!read_number(environment, "API_COM_WRITE_TIMEOUT", kDefaultWriteTimeoutMs, line.write_timeout_ms) ||
      line.write_timeout_ms == 0 || line.write_timeout_ms > kMaxWriteTimeoutMs)
    return API_COM_ERROR_SETTINGS;
  if (!read_frame(environment, line) || !read_flow(environment, line.flow) ||
      !read_drain(environment, line.drain))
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

std::int32_t result_of(api_com::Written written, std::int32_t count) {
  switch (written) {
    case api_com::Written::all: return count;
    case api_com::Written::timed_out: return API_COM_ERROR_TIMEOUT;
    case api_com::Written::failed:
    case api_com::Written::gone: break;
  }
  return API_COM_ERROR_WRITE;
}

// Opens the port of `settings` as the current one; 0, or the error.
int open_current(const Settings &settings) {
  int error = 0;
  api_com::LineSettings kept;
  current_port.port = api_com::open_port(settings.port, settings.line, error, kept);
  if (current_port.port == api_com::kNoPort) return error;
  current_port.settings = settings;
  current_port.opened_by = api_com::process_id();
  current_port.kind = api_com::kind_of(current_port.port);
  return 0;
}

// The line to the current port, drained if asked, within `timeout_ms`.
api_com::Written write_line(const char *buf, std::size_t size, unsigned long timeout_ms,
                            bool drain) {
  api_com::Written written =
      api_com::write_all(current_port.port, buf, size, timeout_ms, current_port.kind.raises_sigpipe);
  if (written == api_com::Written::all && drain)
    written = api_com::drain(current_port.port, timeout_ms);
  return written;
}

std::int32_t send_locked(const char *buf, std::int32_t count) {
  Settings settings;
  if (const int error = read_settings(settings)) return error;
  const auto size = static_cast<std::size_t>(count);
  const api_com::LineSettings &line = settings.line;
  if (settings.port[0] == '\0') {
    current_port.close();  // not kept from others while it is not used
    const api_com::Port output = api_com::standard_output();
    return result_of(api_com::write_all(output, buf, size, line.write_timeout_ms,
                                        api_com::kind_of(output).raises_sigpipe),
                     count);
  }

  const bool was_open = current_port.is_open_with(settings);
  if (!was_open) {
    current_port.close();
    if (const int error = open_current(settings)) return error;
  }
  const unsigned long long start = api_com::now_ms();
  api_com::Written written = write_line(buf, size, line.write_timeout_ms, line.drain);
  if (written == api_com::Written::gone && was_open) {
    // A device unplugged while the port was idle and plugged back: the open port is the old
    // device's, the name opens the new one. Once, and within what is left of the time-out;
    // nothing of the line was taken, so it is sent whole.
    current_port.close();
    if (const int error = open_current(settings)) return error;
    const unsigned long long spent = api_com::now_ms() - start;
    const unsigned long left = spent < line.write_timeout_ms
                                   ? line.write_timeout_ms - static_cast<unsigned long>(spent)
                                   : 1;
    written = write_line(buf, size, left, line.drain);
  }
  if (written == api_com::Written::timed_out) api_com::discard_output(current_port.port);
  if (written != api_com::Written::all) current_port.close();  // the next call opens it afresh
  return result_of(written, count);
}

}  // namespace

extern "C" API_COM_API std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  if (count < 0 || (buf == nullptr && count > 0)) return API_COM_ERROR_ARGUMENT;
  const PortLock lock;  // one line at a time: lines never interleave on the port
  return send_locked(buf, count);
}
