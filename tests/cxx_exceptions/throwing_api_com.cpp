#define API_COM_BUILDING
#define THROWING_API_COM_BUILDING
#include "throwing_api_com.h"

#include <windows.h>

#include "api_com.h"
#include "halvedo.h"

namespace {
bool throws = false;
std::int32_t result_to_return = 0;
const PortFailure *last_thrown = nullptr;
std::int32_t last_count = -1;
bool last_was_a_line = false;
int unwind_saw_the_line = -1;

std::uint32_t checksum(const char *bytes, std::int32_t size) {  // FNV-1a
  std::uint32_t hash = 2166136261u;
  for (std::int32_t i = 0; i < size; ++i) hash = (hash ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
  return hash;
}

// Whether every page of the bytes is still committed memory, so that they can be read.
bool committed(const char *bytes, std::int32_t size) {
  for (const char *p = bytes; p < bytes + size;) {
    MEMORY_BASIC_INFORMATION region;
    if (VirtualQuery(p, &region, sizeof region) == 0 || region.State != MEM_COMMIT) return false;
    p = static_cast<const char *>(region.BaseAddress) + region.RegionSize;
  }
  return true;
}

// Reads the line when its frame is unwound, as a destructor of the thrower may: the caller must
// still hold it then, as it was, its NUL included.
struct ReadsTheLineWhenUnwound {
  const char *line;
  std::int32_t size;
  std::uint32_t sum;
  ~ReadsTheLineWhenUnwound() {
    unwind_saw_the_line = committed(line, size) && checksum(line, size) == sum ? 1 : 0;
  }
};
}  // namespace

extern "C" std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  last_count = count;
  last_was_a_line = count >= 2 && buf[0] == '\r' && buf[1] == '\n' && buf[count] == '\0';
  if (!throws) return result_to_return;
  unwind_saw_the_line = -1;
  const ReadsTheLineWhenUnwound reader{buf, count + 1, checksum(buf, count + 1)};
  try {
    throw PortFailure{count, kPortFailureCode};
  } catch (const PortFailure &failure) {
    last_thrown = &failure;
    throw;  // the same object, on to the caller
  }
}

extern "C" {
void throwing_api_com_set(int throw_from_now_on, std::int32_t result) {
  throws = throw_from_now_on != 0;
  result_to_return = result;
}
const PortFailure *throwing_api_com_last_thrown() { return last_thrown; }
std::int32_t throwing_api_com_last_count() { return last_count; }
bool throwing_api_com_last_was_a_line() { return last_was_a_line; }
int throwing_api_com_unwind_saw_the_line() { return unwind_saw_the_line; }
std::int32_t throwing_api_com_call_catching(ComSend_Str_fn send, const char *text) {
  try {
    send(text);
  } catch (const PortFailure &failure) {
    return failure.count;
  }
  return -1;
}
}
