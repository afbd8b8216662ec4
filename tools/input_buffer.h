// How halvedo-send's buffer for standard input grows to hold a line longer than it.
#pragma once

#include <cstddef>

// The size to grow a buffer of `size` bytes (its room and a spare byte for the last NUL) to:
// twice the room, but never more than `max_size`, the most it may take (the longest line that
// can be sent, its CR LF and the NUL). 0 when it is that large already.
inline std::size_t grown_buffer_size(std::size_t size, std::size_t max_size) {
  if (size >= max_size) return 0;
  const std::size_t room = size - 1;
  return room > (max_size - 1) / 2 ? max_size : room * 2 + 1;
}
