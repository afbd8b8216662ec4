// What differs per platform: how a failure leaves ComSend_Str, and how the line is released
// when a failure raised inside com_send passes through. One implementation per build.
#pragma once

#include <cstdint>

namespace halvedo {

// Out of memory, or a line too long to count: the platform's out-of-memory failure.
[[noreturn]] void raise_out_of_memory();

}  // namespace halvedo

// Calls com_send(line, count) once and returns its result. Releases the line with
// halvedo_release_line when com_send returns, and also when a failure raised inside it
// unwinds past, letting that failure continue to the host as it came.
extern "C" std::int32_t halvedo_send_line(char *line, std::int32_t count);
