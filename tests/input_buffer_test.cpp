// The growth of halvedo-send's buffer for standard input: doubled, bounded by the most that can
// be asked for, so that a line longer than that is "too long to hold in memory", never a
// std::length_error. The 32-bit bound is checked here on any width.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "input_buffer.h"

namespace {

constexpr std::size_t kMax32 = 0x7FFFFFFF;  // vector<char>::max_size() on 32-bit
constexpr std::size_t kMaxHere = SIZE_MAX / 2;

const struct {
  std::size_t size, max_size, grown;
} kCases[] = {
    {65537, kMax32, 131073},                     // 64 KiB of room and its NUL: doubled
    {(1u << 29) + 1, kMax32, (1u << 30) + 1},    // 512 MiB to 1 GiB
    {(1u << 30) + 1, kMax32, kMax32},            // past 1 GiB: doubling would ask for 2 GiB + 1
    {kMax32 - 1, kMax32, kMax32},                // one byte short of the most
    {kMax32, kMax32, 0},                         // the most: it cannot grow
    {kMaxHere / 2 + 2, kMaxHere, kMaxHere},      // the same at this width's own bound
    {kMaxHere, kMaxHere, 0},
};

TEST(InputBuffer, GrowsByDoublingUpToTheMostItCanBeAskedFor) {
  for (const auto &c : kCases)
    EXPECT_EQ(grown_buffer_size(c.size, c.max_size), c.grown)
        << "a buffer of " << c.size << " bytes, at most " << c.max_size;
}

}  // namespace
