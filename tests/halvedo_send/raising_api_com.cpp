// An api_com.dll as MinGW's g++ builds a C++ one by default, with the compiler's shared run
// times beside it, whose com_send fails as a line asks: "raise 0xC0000017" raises that code
// (non-continuable), "access violation" writes to address 0x10, "throw" throws a C++
// exception. Any other line gets its count.
#define API_COM_BUILDING
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "api_com.h"

namespace {
bool starts(const char *line, const char *text) {
  return std::strncmp(line + 2, text, std::strlen(text)) == 0;  // after the line's CR LF
}

int *volatile unmapped = reinterpret_cast<int *>(std::uintptr_t{0x10});
}  // namespace

extern "C" std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  if (starts(buf, "raise "))
    RaiseException(static_cast<DWORD>(std::strtoul(buf + 8, nullptr, 16)), EXCEPTION_NONCONTINUABLE, 0,
                   nullptr);
  if (starts(buf, "access violation")) *unmapped = 1;
  if (starts(buf, "throw")) throw std::runtime_error("the port is gone");
  return count;
}
