#define API_COM_BUILDING
#define RECORDER_BUILDING
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "api_com.h"
#include "recorder.h"
#include "support/threads.h"

#ifdef _WIN32
#  include <windows.h>
#endif

namespace {

struct Call {
  std::int32_t count;
  std::string bytes;  // count + 1 bytes when kept
  bool kept;
};

Lock lock;
std::vector<Call> calls;
std::int32_t result_to_return = 0;
int raise_failure = 0;  // 0, 1 or RECORDER_EXIT_UNWIND
bool keep_bytes = true;
const void *thrown_object = nullptr;
std::atomic<bool> check_lines{false};  // read without the lock by concurrent com_send calls
std::atomic<std::size_t> checked_calls{0};

std::int32_t check_line(const char *buf, std::int32_t count) {
  if (buf == nullptr || count < 162 || buf[0] != '\r' || buf[1] != '\n' || buf[count] != '\0')
    return -1;
  const std::size_t text_size = static_cast<std::size_t>(count) - 162;
  if (std::memchr(buf + 2, '\0', text_size) != nullptr) return -1;
  for (std::size_t i = 2 + text_size; i < static_cast<std::size_t>(count); ++i)
    if (buf[i] != ' ') return -1;
  return recorder_text_checksum(buf + 2, text_size);
}

// Windows: a continuable exception, so a host's handler may resume it, and com_send then
// returns as it would have.
void fail_as_the_platform_does() {
#ifdef _WIN32
  const ULONG_PTR parameter = RECORDER_FAILURE_PARAMETER;
  RaiseException(RECORDER_FAILURE_CODE, 0, 1, &parameter);
#else
  try {
    throw std::runtime_error(RECORDER_FAILURE_MESSAGE);
  } catch (const std::runtime_error &failure) {
    thrown_object = &failure;
    throw;  // the same object, on to the caller
  }
#endif
}

#ifdef _WIN64
// No cleanup of its own: the unwind starts here, from this function's context.
[[noreturn]] void end_in_an_exit_unwind() {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = 0xC0000027;  // STATUS_UNWIND, as RtlUnwind gives a record of its own
  CONTEXT context;
  RtlCaptureContext(&context);
  RtlUnwindEx(nullptr, nullptr, &record, nullptr, &context, nullptr);
  std::abort();  // not reached: a frame above ends the thread
}
#endif

}  // namespace

extern "C" std::int32_t API_COM_CALL com_send(const char *buf, std::int32_t count) {
  if (check_lines) {
    ++checked_calls;
    return check_line(buf, count);
  }
  int raise;
  std::int32_t result;
  {
    LockGuard guard(lock);
    Call call{count, {}, keep_bytes};
    if (keep_bytes) call.bytes.assign(buf, static_cast<std::size_t>(count) + 1);
    calls.push_back(std::move(call));
    raise = raise_failure;
    result = result_to_return;
  }
#ifdef _WIN64
  if (raise == RECORDER_EXIT_UNWIND) end_in_an_exit_unwind();
#endif
  if (raise) fail_as_the_platform_does();
  return result;
}

extern "C" {

void recorder_reset(std::int32_t result) {
  LockGuard guard(lock);
  std::vector<Call>().swap(calls);
  result_to_return = result;
  raise_failure = 0;
  keep_bytes = true;
  check_lines = false;
  checked_calls = 0;
}

void recorder_check_lines(int check) { check_lines = check != 0; }

void recorder_raise(int raise) {
  LockGuard guard(lock);
  raise_failure = raise;
}

void recorder_keep_bytes(int keep) {
  LockGuard guard(lock);
  keep_bytes = keep != 0;
}

std::size_t recorder_calls(void) {
  LockGuard guard(lock);
  return calls.size() + checked_calls;
}

std::int32_t recorder_count(std::size_t call) {
  LockGuard guard(lock);
  return calls.at(call).count;
}

const char *recorder_bytes(std::size_t call) {
  LockGuard guard(lock);
  const Call &c = calls.at(call);
  return c.kept ? c.bytes.data() : nullptr;
}

const void *recorder_thrown_object(void) { return thrown_object; }

}  // extern "C"
