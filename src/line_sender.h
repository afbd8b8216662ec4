// One call of ComSend_Str, platform-free: measure the host's text, build its line in one
// allocation, hand it to com_send once and release it on every way out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvedo {

// Returns memory that std::free releases, or null when it cannot be had.
using AllocateLine = void *(*)(std::size_t size);

std::int32_t send_text(const char *text, AllocateLine allocate);

}  // namespace halvedo

// Releases a line that send_text allocated; the platform's guard calls it during an unwind too.
extern "C" void halvedo_release_line(char *line) noexcept;
