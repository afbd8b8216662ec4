// POSIX failures: out of memory as std::bad_alloc under a real address-space limit, the very
// exception object from com_send, and an uncaught failure ending the host the normal way.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "recorder/recorder.h"
#include "support/host_library.h"
#include "support/platform_failure.h"

namespace {

std::size_t address_space_in_use() {
  long pages = 0;
  FILE *statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) std::abort();
  std::fclose(statm);
  return static_cast<std::size_t>(pages) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// In a child: a 64 MiB text, then an address-space limit that leaves no room for its line.
[[noreturn]] void send_under_an_address_space_limit() {
  const ComSend_Str_fn send = HostLibrary::get().by_name;
  const std::string text(64 * 1024 * 1024, 't');
  recorder_reset(0);
  const rlim_t limit = address_space_in_use() + 16 * 1024 * 1024;
  const struct rlimit rl = {limit, limit};
  if (send == nullptr || setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(3);
  try {
    send(text.c_str());
  } catch (const std::bad_alloc &) {
    std::_Exit(recorder_calls() == 0 ? 0 : 2);
  }
  std::_Exit(1);
}

TEST(PosixFailures, ARealAddressSpaceLimitThrowsBadAllocWithoutCallingComSend) {
  EXPECT_EXIT(send_under_an_address_space_limit(), testing::ExitedWithCode(0), "")
      << "exit 1: the call returned; 2: com_send was called; 3: no setup";
}

TEST(PosixFailures, ComSendsExceptionReachesTheHostAsTheSameObject) {
  ASSERT_NE(HostLibrary::get().by_name, nullptr);
  recorder_reset(0);
  recorder_raise(1);
  const void *caught = nullptr;
  try {
    HostLibrary::get().by_name("abc");
  } catch (const std::runtime_error &failure) {
    caught = &failure;
  }
  EXPECT_NE(caught, nullptr);
  EXPECT_EQ(caught, recorder_thrown_object());
}

// A host with no handler at all: the exception leaves its outermost frame.
void host_without_a_handler() noexcept {
  recorder_reset(0);
  recorder_raise(1);
  HostLibrary::get().by_name("abc");
}

TEST(PosixFailures, AnUncaughtComSendFailureTerminatesTheHost) {
  ASSERT_NE(HostLibrary::get().by_name, nullptr);
  EXPECT_EXIT(host_without_a_handler(), testing::KilledBySignal(SIGABRT),
              "terminate called after throwing an instance of 'std::runtime_error'");
}

}  // namespace
