// What the reference api_com needs of the platform: a port opened with the line settings, a
// write that finishes, standard output, and a lock. One implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace api_com {

using Port = std::intptr_t;
inline constexpr Port kNoPort = -1;

// Opens the port `name` raw at `baud`, 8N1, no flow control. Returns kNoPort and sets `error`
// (API_COM_ERROR_OPEN or API_COM_ERROR_SETTINGS) when it cannot.
Port open_port(const std::string &name, unsigned long baud, int &error);
void close_port(Port port);

// Standard output, untranslated; never closed.
Port standard_output();

// Writes all `count` bytes, going on after short writes. False when the port fails.
bool write_all(Port port, const char *bytes, std::size_t count);

// Whether the platform can set the port to this rate.
bool is_baud_rate(unsigned long baud);

// The one lock that keeps lines from concurrent callers whole.
void lock_port();
void unlock_port();

}  // namespace api_com
