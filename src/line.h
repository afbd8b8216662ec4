// The framed line: CR LF, the host's text, 160 spaces of fill, and a NUL that is not counted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvedo {

inline constexpr std::size_t kLineEndSize = 2;
inline constexpr std::size_t kFillSize = 160;
inline constexpr std::size_t kFrameSize = kLineEndSize + kFillSize;

// The count com_send receives for a text of `text_length` bytes. False when the line is longer
// than the 32-bit signed count can say: such a line cannot be sent at all.
bool line_count(std::size_t text_length, std::int32_t &count) noexcept;

// Writes the framed line for `text` (null only when text_length is 0) into `line`, which holds
// text_length + kFrameSize + 1 bytes.
void frame_line(char *line, const char *text, std::size_t text_length) noexcept;

}  // namespace halvedo
