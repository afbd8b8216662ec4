#include "line_cases.h"

#include <limits>

namespace {
std::string bytes_from(int first, int last) {
  std::string text;
  for (int byte = first; byte <= last; ++byte) text.push_back(static_cast<char>(byte));
  return text;
}
}  // namespace

const std::vector<LineCase> &line_cases() {
  static const std::vector<LineCase> cases = {
      {"NullPointer", true, ""},
      {"Empty", false, ""},
      {"Abc", false, "abc"},
      {"LineEndsInside", false, "one\rtwo\nthree\r\nfour"},
      {"EndsInLineEnd", false, "abc\r\n"},
      {"EndsInLineFeed", false, "abc\n"},
      {"TrailingSpaces", false, "abc     "},
      {"OnlySpaces", false, std::string(200, ' ')},
      {"HighBytes", false, bytes_from(0x80, 0xFF)},
      {"DoubleByteCodePage", false, "\x93\xfa\x96\x7b\x8c\xea"},
      {"EveryByteValue", false, bytes_from(0x01, 0xFF)},
      {"OneByte", false, "x"},
      {"LongerThanTheFill", false, std::string(4096, 'q')},
  };
  return cases;
}

void PrintTo(const LineCase &line_case, std::ostream *out) {
  *out << line_case.name << " (" << line_case.text.size() << " bytes)";
}

const std::vector<std::int32_t> &com_send_results() {
  static const std::vector<std::int32_t> results = {
      0, 1, -1, 165, -2147483647, std::numeric_limits<std::int32_t>::min(),
      std::numeric_limits<std::int32_t>::max()};
  return results;
}
