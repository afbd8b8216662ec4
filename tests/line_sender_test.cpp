// The platform-free core on its own: the count's bounds, and one allocation per line.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "line.h"
#include "line_sender.h"
#include "recorder/recorder.h"
#include "support/expected_line.h"

namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<std::int32_t>::max();

struct CountCase {
  std::size_t text_length;
  bool fits;
  std::int32_t count;
};

TEST(LineCount, IsTheTextPlus162WhileItFitsThe32BitCount) {
  const CountCase cases[] = {
      {0, true, 162},
      {3, true, 165},
      {kMaxCount - 162, true, std::numeric_limits<std::int32_t>::max()},
      {kMaxCount - 161, false, 0},
      {kMaxCount, false, 0},
      {std::numeric_limits<std::size_t>::max(), false, 0},
      {std::numeric_limits<std::size_t>::max() - 161, false, 0},  // would wrap a size_t sum
  };
  for (const CountCase &c : cases) {
    std::int32_t count = -1;
    EXPECT_EQ(halvedo::line_count(c.text_length, count), c.fits) << "n = " << c.text_length;
    if (c.fits) {
      EXPECT_EQ(count, c.count) << "n = " << c.text_length;
    }
  }
}

struct Allocations {
  static inline int made = 0;
  static inline std::size_t last_size = 0;
  static void *counting(std::size_t size) {
    ++made;
    last_size = size;
    return std::malloc(size);
  }
};

TEST(SendText, AllocatesOnceForTheLineAndItsNul) {
  for (const char *text : {static_cast<const char *>(nullptr), "", "abc"}) {
    recorder_reset(9);
    Allocations::made = 0;
    EXPECT_EQ(halvedo::send_text(text, Allocations::counting), 9);
    const std::string host_text = text ? text : "";
    EXPECT_EQ(Allocations::made, 1);
    EXPECT_EQ(Allocations::last_size, host_text.size() + 163);
    ASSERT_EQ(recorder_calls(), 1u);
    EXPECT_TRUE(is_framed_line(recorder_bytes(0), recorder_count(0), host_text));
  }
}

}  // namespace
