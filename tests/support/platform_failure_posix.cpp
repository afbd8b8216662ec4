#include <new>
#include <stdexcept>

#include "platform_failure.h"
#include "recorder/recorder.h"

Outcome call_catching(HostCall call, void *context) {
  Outcome outcome;
  try {
    outcome.result = call(context);
    outcome.returned = true;
  } catch (const std::bad_alloc &) {
    outcome.failure = "std::bad_alloc";
  } catch (const std::runtime_error &failure) {
    outcome.failure = std::string("std::runtime_error: ") + failure.what();
  }
  return outcome;
}

std::string out_of_memory_failure() { return "std::bad_alloc"; }
std::string com_send_failure() { return std::string("std::runtime_error: ") + RECORDER_FAILURE_MESSAGE; }
