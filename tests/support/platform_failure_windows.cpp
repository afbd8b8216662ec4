#include <windows.h>

#include <cstdio>

#include "platform_failure.h"
#include "platform_failure_windows.h"
#include "recorder/recorder.h"

namespace {
std::string hex(unsigned long long value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", value);
  return text;
}
}  // namespace

std::string describe_exception(const EXCEPTION_RECORD &exception) {
  std::string text = "exception " + hex(exception.ExceptionCode);
  if (exception.ExceptionFlags & EXCEPTION_NONCONTINUABLE) text += " non-continuable";
  text += " [";
  for (DWORD i = 0; i < exception.NumberParameters; ++i)
    text += (i ? " " : "") + hex(exception.ExceptionInformation[i]);
  return text + "]";
}

Outcome call_catching(HostCall call, void *context) {
  Outcome outcome;
  EXCEPTION_RECORD caught{};
  if (call_with_seh_frame(call, context, &outcome.result, &caught)) {
    outcome.returned = true;
  } else {
    outcome.failure = describe_exception(caught);
  }
  return outcome;
}

std::string out_of_memory_failure() { return "exception 0xC0000017 non-continuable []"; }
std::string com_send_failure() {
  return "exception " + hex(RECORDER_FAILURE_CODE) + " [" + hex(RECORDER_FAILURE_PARAMETER) + "]";
}
