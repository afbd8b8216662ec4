#include "expected_line.h"

#include <cstdio>

namespace {
std::string hex(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", byte);
  return text;
}
}  // namespace

std::string expected_line(const std::string &text) {
  return "\r\n" + text + std::string(160, ' ');
}

testing::AssertionResult is_framed_line(const char *bytes, std::int32_t count,
                                        const std::string &text) {
  const std::string expected = expected_line(text);
  if (bytes == nullptr) return testing::AssertionFailure() << "no bytes were kept";
  if (count < 0 || static_cast<std::size_t>(count) != expected.size())
    return testing::AssertionFailure()
           << "count: expected " << expected.size() << ", got " << count;
  for (std::size_t offset = 0; offset < expected.size(); ++offset) {
    const auto want = static_cast<unsigned char>(expected[offset]);
    const auto got = static_cast<unsigned char>(bytes[offset]);
    if (want != got)
      return testing::AssertionFailure() << "offset " << offset << " of " << expected.size()
                                         << ": expected " << hex(want) << ", got " << hex(got);
  }
  if (bytes[expected.size()] != '\0')
    return testing::AssertionFailure()
           << "byte after the count (offset " << expected.size() << "): expected 0x00, got "
           << hex(static_cast<unsigned char>(bytes[expected.size()]));
  return testing::AssertionSuccess();
}
