// POSIX: failures are C++ exceptions, so the line is released by RAII during their unwind.
#include <memory>
#include <new>

#include "api_com.h"
#include "line_sender.h"
#include "platform.h"

namespace halvedo {

void raise_out_of_memory() { throw std::bad_alloc(); }

}  // namespace halvedo

namespace {
struct ReleaseLine {
  void operator()(char *line) const noexcept { halvedo_release_line(line); }
};
}  // namespace

extern "C" std::int32_t halvedo_send_line(char *line, std::int32_t count) {
  const std::unique_ptr<char, ReleaseLine> owned(line);
  return com_send(line, count);
}
