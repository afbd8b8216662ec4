// Calls into the library and catches a failure the way a host on this platform does: a C++
// catch on POSIX, the host's own SEH frame on Windows. The failure is told in the platform's
// terms, so tests compare it with what the platform's host must see.
#pragma once

#include <cstdint>
#include <string>

struct Outcome {
  bool returned = false;
  std::int32_t result = 0;
  std::string failure;  // empty when the call returned
};

using HostCall = std::int32_t (*)(void *context);
Outcome call_catching(HostCall call, void *context);

template <class F>
Outcome call_catching(F f) {
  return call_catching([](void *context) { return (*static_cast<F *>(context))(); }, &f);
}

// The failure a host sees when memory for the line cannot be had.
std::string out_of_memory_failure();
// The failure a host sees when the recording com_send raises.
std::string com_send_failure();
