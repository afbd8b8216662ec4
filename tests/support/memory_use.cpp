#include "memory_use.h"

#ifdef _WIN32
#  include <windows.h>
#  include <psapi.h>

std::size_t memory_in_use() {
  // PagefileUsage is the process's commit charge: its committed private memory. (PrivateUsage
  // says the same on Windows, but Wine leaves it 0.)
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
  return counters.PagefileUsage;
}
#else
#  include <malloc.h>

std::size_t memory_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;  // in use on the heap, and in chunks of their own
}
#endif
