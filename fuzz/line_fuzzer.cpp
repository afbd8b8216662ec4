// Feeds arbitrary bytes to ComSend_Str as the host's text and checks, inside com_send, the line
// against the layout stated here on its own: CR LF, the bytes before the first NUL, 160 spaces,
// a NUL after the count; then that the result comes back unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "api_com.h"
#include "halvedo.h"

namespace {
std::string expected_text;
std::int32_t result_to_return;
int calls;

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" std::int32_t com_send(const char *buf, std::int32_t count) {
  ++calls;
  const std::size_t n = expected_text.size();
  check(count >= 0 && static_cast<std::size_t>(count) == n + 162);
  check(buf[0] == '\r' && buf[1] == '\n');
  check(std::memcmp(buf + 2, expected_text.data(), n) == 0);
  for (std::size_t i = 2 + n; i < n + 162; ++i) check(buf[i] == ' ');
  check(buf[n + 162] == '\0');
  return result_to_return;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The first four bytes, where there are four, are also the result com_send gives.
  result_to_return = 0;
  if (size >= 4) std::memcpy(&result_to_return, data, 4);
  const std::string host_text(reinterpret_cast<const char *>(data), size);  // NUL-terminated
  expected_text.assign(host_text.c_str());                                   // up to the first NUL
  calls = 0;
  const std::int32_t result = ComSend_Str(size == 0 ? nullptr : host_text.c_str());
  check(calls == 1 && result == result_to_return);
  return 0;
}
