// What com_send must receive for a host's text, stated on its own terms, and the check that
// prints where a received line first differs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

// CR LF, the text, 160 spaces.
std::string expected_line(const std::string &text);

// `bytes` holds `count` bytes and the one after them, as com_send received them.
testing::AssertionResult is_framed_line(const char *bytes, std::int32_t count,
                                        const std::string &text);
