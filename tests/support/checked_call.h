// A call of ComSend_Str that also checks what it leaves behind. On 32-bit Windows: the host's
// stack pointer and the head of the thread's SEH chain (fs:0) the same after the call as before
// it. Elsewhere there is nothing more to check.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "halvedo.h"

struct CheckedCall {
  std::int32_t result;
  std::uint32_t esp_before, esp_after;
  void *chain_before, *chain_after;
};

#if defined(_WIN32) && !defined(_WIN64)
extern "C" void checked_call(ComSend_Str_fn send, const char *text, CheckedCall *out);

inline std::int32_t call_and_check(ComSend_Str_fn send, const char *text) {
  CheckedCall call{};
  checked_call(send, text, &call);
  EXPECT_EQ(call.esp_after, call.esp_before)
      << "the stack pointer moved by " << static_cast<std::int32_t>(call.esp_after - call.esp_before)
      << " bytes across ComSend_Str";
  EXPECT_EQ(call.chain_after, call.chain_before)
      << "the SEH chain's head (fs:0) changed across ComSend_Str: a record was left on it";
  return call.result;
}
#else
inline std::int32_t call_and_check(ComSend_Str_fn send, const char *text) { return send(text); }
#endif
