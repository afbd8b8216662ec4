// The longest line there is: a count of INT32_MAX is sent; one byte more cannot be counted and
// fails as out of memory, without calling com_send. Needs about 6 GiB.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "recorder/recorder.h"
#include "support/host_library.h"
#include "support/platform_failure.h"

namespace {

TEST(LargeLine, CountOfInt32MaxIsSentAndOneMoreByteIsOutOfMemory) {
  const ComSend_Str_fn send = HostLibrary::get().by_name;
  ASSERT_NE(send, nullptr) << HostLibrary::get().error;
  constexpr std::size_t kLongest = std::numeric_limits<std::int32_t>::max() - 162;
  std::vector<char> text(kLongest + 2, 'L');

  text[kLongest + 1] = '\0';  // one byte too long
  recorder_reset(0);
  const Outcome too_long = call_catching([&] { return send(text.data()); });
  EXPECT_EQ(too_long.failure, out_of_memory_failure());
  EXPECT_EQ(recorder_calls(), 0u) << "com_send was called for a line it cannot be told the count of";

  text[kLongest] = '\0';
  recorder_reset(12);
  const Outcome longest = call_catching([&] { return send(text.data()); });
  ASSERT_TRUE(longest.returned) << longest.failure;
  EXPECT_EQ(longest.result, 12);
  ASSERT_EQ(recorder_calls(), 1u);
  ASSERT_EQ(recorder_count(0), std::numeric_limits<std::int32_t>::max());
  const char *line = recorder_bytes(0);
  EXPECT_EQ(std::memcmp(line, "\r\n", 2), 0);
  EXPECT_EQ(std::memcmp(line + 2, text.data(), kLongest), 0) << "the text differs";
  EXPECT_EQ(std::string(line + 2 + kLongest, 160), std::string(160, ' '));
  EXPECT_EQ(line[2 + kLongest + 160], '\0');
}

}  // namespace
