// Windows failures: out of memory as STATUS_NO_MEMORY when the address space is full (32-bit),
// and a failure no handler catches ending the host with the exception's own code.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "recorder/recorder.h"
#include "support/child_process_windows.h"
#include "support/host_library.h"
#include "support/memory_use.h"
#include "support/platform_failure_windows.h"

namespace {

// Reserves every free range of the address space it can, largest first; released on destruction.
class FullAddressSpace {
 public:
  FullAddressSpace() {
    for (SIZE_T size = SIZE_T(1) << 30; size >= 64 * 1024; size /= 2)
      while (void *range = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS)) {
        if (count_ == kMaxRanges) return;
        ranges_[count_++] = range;
      }
  }
  ~FullAddressSpace() {
    for (std::size_t i = 0; i < count_; ++i) VirtualFree(ranges_[i], 0, MEM_RELEASE);
  }

 private:
  static constexpr std::size_t kMaxRanges = 1 << 16;
  void *ranges_[kMaxRanges];  // no heap: it is full once this is built
  std::size_t count_ = 0;
};

struct SendArgs {
  ComSend_Str_fn send;
  const char *text;
};

std::int32_t send_text(void *context) {
  auto *args = static_cast<SendArgs *>(context);
  return args->send(args->text);
}

#ifndef _WIN64

TEST(WindowsFailures, AFullAddressSpaceRaisesStatusNoMemoryWithoutCallingComSend) {
  const ComSend_Str_fn send = HostLibrary::get().by_name;
  ASSERT_NE(send, nullptr) << HostLibrary::get().error;
  const std::string text(1024 * 1024, 'o');  // its line needs address space of its own
  recorder_reset(0);
  SendArgs args{send, text.c_str()};
  std::int32_t result = 0;
  EXCEPTION_RECORD caught{};
  auto *full = new FullAddressSpace;  // its own memory taken before the address space fills
  const bool returned = call_with_seh_frame(send_text, &args, &result, &caught);
  delete full;
  ASSERT_FALSE(returned) << "returned " << result;
  EXPECT_EQ(describe_exception(caught), "exception 0xC0000017 non-continuable []");
  EXPECT_EQ(recorder_calls(), 0u);
}
#endif

// A host's handler that resumes com_send's exception: com_send goes on and returns, and the line
// must be released once, when it does, not also while the exception looked for a handler.
TEST(WindowsFailures, AResumedComSendExceptionReturnsItsResultAndReleasesTheLineOnce) {
  const ComSend_Str_fn send = HostLibrary::get().by_name;
  ASSERT_NE(send, nullptr) << HostLibrary::get().error;
  const std::string text(1024 * 1024, 'r');  // each line 1 MiB: a leak shows at once
  recorder_reset(4321);
  recorder_raise(1);
  recorder_keep_bytes(0);
  seh_frame_resumes_code = RECORDER_FAILURE_CODE;
  auto send_resumed = [&] { return call_catching([&] { return send(text.c_str()); }); };
  constexpr int kSettle = 20, kCalls = 300;
  const auto resumed_call = [&](int i) {
    const Outcome outcome = send_resumed();
    ASSERT_TRUE(outcome.returned) << "call " << i << ": " << outcome.failure;
    ASSERT_EQ(outcome.result, 4321) << "call " << i;
  };
  EXPECT_TRUE(memory_stays_flat("resumed 1 MiB calls", kSettle, kCalls, 2 * 1024 * 1024, resumed_call));
  seh_frame_resumes_code = 0;
  EXPECT_EQ(recorder_calls(), unsigned(kSettle + kCalls));
}

#ifdef _WIN64
constexpr DWORD kEndedInTheExitUnwind = 0xE0E0E0E1;  // the thread's exit code, set by its frame

// Sends its text from inside the frame it started with, which ends the thread when an exit
// unwind reaches it.
DWORD WINAPI send_in_a_thread(void *context) {
  std::int32_t result = 0;
  EXCEPTION_RECORD caught{};
  call_with_seh_frame(send_text, context, &result, &caught);
  return 1;  // returned: no exit unwind reached the frame
}

// A com_send that ends in an exit unwind (RtlUnwindEx with no target frame), each call on a
// thread of its own that the unwind ends: each line released, memory flat.
TEST(WindowsFailures, AComSendEndingInAnExitUnwindReleasesTheLine) {
  const ComSend_Str_fn send = HostLibrary::get().by_name;
  ASSERT_NE(send, nullptr) << HostLibrary::get().error;
  const std::string text(1024 * 1024, 'x');  // each line 1 MiB: a leak shows at once
  recorder_reset(0);
  recorder_raise(RECORDER_EXIT_UNWIND);
  recorder_keep_bytes(0);
  seh_frame_exit_unwind_code = kEndedInTheExitUnwind;
  SendArgs args{send, text.c_str()};
  constexpr int kSettle = 20, kCalls = 200;
  const auto call = [&](int i) {
    const HANDLE thread = CreateThread(nullptr, 0, send_in_a_thread, &args, 0, nullptr);
    ASSERT_NE(thread, nullptr) << "call " << i;
    WaitForSingleObject(thread, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    CloseHandle(thread);
    ASSERT_EQ(code, kEndedInTheExitUnwind) << "call " << i << std::hex << ": exit code 0x" << code;
  };
  EXPECT_TRUE(memory_stays_flat("1 MiB calls ending in an exit unwind", kSettle, kCalls, 2 * 1024 * 1024, call));
  seh_frame_exit_unwind_code = 0;
  EXPECT_EQ(recorder_calls(), unsigned(kSettle + kCalls));
  recorder_reset(0);
}
#endif

// The child: a host with no handler of its own.
int uncaught_host() {
  SetErrorMode(SEM_NOGPFAULTERRORBOX);  // no crash dialog or debugger, as test programs do
  recorder_reset(0);
  recorder_raise(1);
  HostLibrary::get().by_name("abc");
  return 0;  // not reached
}

TEST(WindowsFailures, AnUncaughtComSendFailureEndsTheHostWithItsCode) {
  DWORD code = 0;
  std::string error;
  ASSERT_TRUE(run_self("--uncaught-host", nullptr, code, error)) << error;
  EXPECT_EQ(code, RECORDER_FAILURE_CODE) << std::hex << "exit code 0x" << code;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 2 && std::strcmp(argv[1], "--uncaught-host") == 0) return uncaught_host();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
