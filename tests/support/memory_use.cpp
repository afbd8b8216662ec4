#include "memory_use.h"

#ifdef _WIN32
#  include <windows.h>
#  include <psapi.h>

std::size_t memory_in_use() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters),
                       sizeof counters);
  return counters.PrivateUsage;
}
#else
#  include <malloc.h>

std::size_t memory_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // in use on the heap, and in chunks of their own
}
#endif
