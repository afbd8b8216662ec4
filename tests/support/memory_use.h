// How much memory the process holds, as the platform counts it: the C heap's bytes in use on
// POSIX, its committed private bytes on Windows.
#pragma once

#include <cstddef>

std::size_t memory_in_use();
