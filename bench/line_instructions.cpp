// Instructions a call, for bench/instruction-count: `line_instructions WHAT N CALLS` makes CALLS
// calls for a text of N bytes, WHAT being
//   comsend  ComSend_Str through the shipped libHalvedo.so
//   floor    what any correct line sender must do: strlen, one malloc of 163 + n, the copy, the
//            160-byte fill and the NUL, the call of com_send, free
// both with a com_send that does nothing. Run under callgrind twice with different CALLS, the
// difference divided by the difference in calls is the cost of one call, without start-up.
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api_com.h"
#include "halvedo.h"

namespace {

// Kept from being inlined into the loop, as the library's entry cannot be either.
__attribute__((noinline)) std::int32_t floor_line(const char *text) {
  const std::size_t n = std::strlen(text);
  auto *line = static_cast<char *>(std::malloc(n + 163));
  if (line == nullptr) std::abort();
  line[0] = '\r';
  line[1] = '\n';
  std::memcpy(line + 2, text, n);
  std::memset(line + 2 + n, ' ', 160);
  line[n + 162] = '\0';
  const std::int32_t result = com_send(line, static_cast<std::int32_t>(n + 162));
  std::free(line);
  return result;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: line_instructions comsend|floor N CALLS\n");
    return 2;
  }
  const bool floor = std::strcmp(argv[1], "floor") == 0;
  const std::size_t n = std::strtoul(argv[2], nullptr, 10);
  const long calls = std::strtol(argv[3], nullptr, 10);
  // Away from the heap, half a page in, as the wall-clock benchmark keeps its texts.
  void *pages = mmap(nullptr, n + 2 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (pages == MAP_FAILED) return 1;
  char *text = static_cast<char *>(pages) + 2048;
  std::memset(text, 'x', n);
  text[n] = '\0';
  long total = 0;
  for (long i = 0; i < calls; ++i) total += floor ? floor_line(text) : ComSend_Str(text);
  return total == calls * static_cast<long>(n + 162) ? 0 : 1;
}
