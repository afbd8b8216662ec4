// The reference communications library: each com_send writes its bytes to the port named by
// API_COM_PORT, or to standard output. The port stays open between calls and is reopened when
// the settings change or a write fails.
#define API_COM_BUILDING
#include <cstdlib>
#include <string>

#include "api_com.h"
#include "port.h"

namespace {

struct Settings {
  std::string port;  // empty: standard output
  unsigned long baud = 9600;
  bool baud_valid = true;
};

Settings read_settings() {
  Settings settings;
  if (const char *port = std::getenv("API_COM_PORT")) settings.port = port;
  if (const char *baud = std::getenv("API_COM_BAUD"); baud != nullptr && *baud != '\0') {
    char *end = nullptr;
    settings.baud = std::strtoul(baud, &end, 10);
    settings.baud_valid = *end == '\0' && api_com::is_baud_rate(settings.baud);
  }
  return settings;
}

struct OpenPort {
  api_com::Port port = api_com::kNoPort;
  std::string name;
  unsigned long baud = 0;

  void close() {
    if (port != api_com::kNoPort) api_com::close_port(port);
    port = api_com::kNoPort;
  }
};

OpenPort current_port;  // guarded by lock_port

class PortLock {
 public:
  PortLock() { api_com::lock_port(); }
  ~PortLock() { api_com::unlock_port(); }
  PortLock(const PortLock &) = delete;
  PortLock &operator=(const PortLock &) = delete;
};

std::int32_t send_locked(const char *buf, std::int32_t count) {
  const Settings settings = read_settings();
  if (!settings.baud_valid) return API_COM_ERROR_SETTINGS;
  const auto size = static_cast<std::size_t>(count);
  if (settings.port.empty())
    return api_com::write_all(api_com::standard_output(), buf, size) ? count : API_COM_ERROR_WRITE;

  if (current_port.port == api_com::kNoPort || current_port.name != settings.port ||
      current_port.baud != settings.baud) {
    current_port.close();
    int error = 0;
    current_port.port = api_com::open_port(settings.port, settings.baud, error);
    if (current_port.port == api_com::kNoPort) return error;
    current_port.name = settings.port;
    current_port.baud = settings.baud;
  }
  if (!api_com::write_all(current_port.port, buf, size)) {
    current_port.close();  // the next call opens it afresh
    return API_COM_ERROR_WRITE;
  }
  return count;
}

}  // namespace

extern "C" API_COM_API std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  if (count < 0 || (buf == nullptr && count > 0)) return API_COM_ERROR_ARGUMENT;
  const PortLock lock;  // one line at a time: lines never interleave on the port
  return send_locked(buf, count);
}
